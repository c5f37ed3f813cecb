// What the TOML value writer and the editor share: the fixed messages of a
// write that cannot be made, and the check that a value can be written.
#pragma once

#include "ortavi_platform/result.hpp"
#include "ortavi_platform/toml.hpp"

namespace ortavi_platform::toml::detail {

inline AppError write_error(const char* message) {
  return AppError::make("CONFIG_WRITE_UNSUPPORTED", message, false);
}

inline constexpr const char* kGone = "待修改的 TOML 配置段已不在文档中。";
inline constexpr const char* kNotUtf8 = "TOML 文本须为 UTF-8 编码。";
inline constexpr const char* kTooDeep = "TOML 嵌套层数过深。";
inline constexpr const char* kBadDateTime = "TOML 日期时间无效。";
inline constexpr const char* kExists = "TOML 键已存在。";
inline constexpr const char* kHasHeader = "已有表头的 TOML 配置段不能改为隐式。";
inline constexpr const char* kBadDecor = "TOML 值的修饰只能是空白和行尾注释。";
inline constexpr const char* kNull = "TOML 不支持空值。";
inline constexpr const char* kNumber = "不支持此 TOML 数值。";

// What `value_text` cannot express: text that is not UTF-8, a date-time
// that is not one, a repeated inline key, or nesting beyond `depth`'s room.
// Null when the value can be written; else the message.
const char* check_value(const Value& v, int depth);

}  // namespace ortavi_platform::toml::detail
