/*
 * Turns the site's balance answer into a KeyUsage, or into one error for whatever does not fit.
 * The JSON reader calls a visitor for each value, and the visitor keeps just the few the answer
 * needs, with their kinds. parse_usage() then checks those kinds together and copies the amounts
 * as text, so a quota is not rounded or limited by a number type.
 */
#include "ortavi_infrastructure/site_usage.hpp"

#include <optional>

#include "ortavi_domain/errors.hpp"
#include "ortavi_platform/json_literal.hpp"

namespace ortavi_infrastructure::site_usage {
namespace {

using ortavi_domain::Subsystem;
using ortavi_domain::site::KeyUsage;
using ortavi_platform::AppError;
using ortavi_platform::Result;
namespace jl = ortavi_platform::json::literal;

AppError invalid() {
  return ortavi_domain::raise(Subsystem::stores, "SITE_RESPONSE_INVALID", "站点用量响应格式不受支持。");
}

// One value as read: `text` is used for strings and numbers, `flag` for booleans, and `kind` says
// which one counts.
struct Scalar {
  jl::Kind kind = jl::Kind::null;
  std::string text;
  bool flag = false;
};

// Keeps the root's kind, `code`, the kind of `data` and the five members of
// `data` that the answer needs.
class UsageVisitor final : public jl::Visitor {
 public:
  std::optional<jl::Kind> root;
  std::optional<Scalar> code;
  std::optional<jl::Kind> data;
  std::optional<Scalar> object, available, used, granted, unlimited;

  // The path length gives the depth: 0 is the root, 1 its members, 2 the members of `data`. It
  // relies on a container being reported before its contents, since `root` and `data` decide
  // whether the members are looked at.
  void value(const jl::Path& path, jl::Kind kind, std::string_view text, bool flag) override {
    if (path.empty()) {
      root = kind;
      return;
    }
    if (root != jl::Kind::object || !path[0].is_member) return;
    if (path.size() == 1) {
      if (path[0].name == "code") code = Scalar{kind, std::string(text), flag};
      if (path[0].name == "data") data = kind;
      return;
    }
    if (path.size() != 2 || path[0].name != "data" || data != jl::Kind::object) return;
    const std::string& name = path[1].name;
    std::optional<Scalar>* slot = nullptr;
    if (name == "object")
      slot = &object;
    else if (name == "total_available")
      slot = &available;
    else if (name == "total_used")
      slot = &used;
    else if (name == "total_granted")
      slot = &granted;
    else if (name == "unlimited_quota")
      slot = &unlimited;
    if (slot) *slot = Scalar{kind, std::string(text), flag};
  }
};

}  // namespace

// Accepts a plain decimal integer and returns it unchanged, with no upper limit. "0", "-5" and
// "-0" pass; "", "-", "007", "1.5" and "1e3" do not, so an exponent is refused instead of being
// expanded.
Result<std::string> integer_quota(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
  }
  if (digits.size() > 1 && digits.front() == '0') return invalid();
  return std::string(text);
}

Result<KeyUsage> parse_usage(std::string_view bytes, const ortavi_platform::time::Clock& clock) {
  if (bytes.size() > kMaxBytes) return invalid();
  UsageVisitor v;
  if (!jl::read(bytes, v)) return invalid();
  // An empty optional is unequal to any kind, so a document without `data` fails here too.
  if (v.root != jl::Kind::object || v.data != jl::Kind::object) return invalid();
  // An absent member fails like one of the wrong kind, so the dereferences after this check need
  // no test of their own.
  auto is = [](const std::optional<Scalar>& s, jl::Kind k) { return s && s->kind == k; };
  if (!is(v.code, jl::Kind::boolean) || !is(v.object, jl::Kind::string) || !is(v.available, jl::Kind::number) ||
      !is(v.used, jl::Kind::number) || !is(v.granted, jl::Kind::number) || !is(v.unlimited, jl::Kind::boolean)) {
    return invalid();
  }
  // `code` is a boolean in this answer, and false is refused even when all the amounts are there.
  if (!v.code->flag || v.object->text != "token_usage") return invalid();

  KeyUsage usage;
  ORTAVI_ASSIGN(usage.total_available, integer_quota(v.available->text));
  ORTAVI_ASSIGN(usage.total_used, integer_quota(v.used->text));
  ORTAVI_ASSIGN(usage.total_granted, integer_quota(v.granted->text));
  usage.unlimited_quota = v.unlimited->flag;
  usage.fetched_at = ortavi_platform::time::format_millis(clock.now());
  usage.unit = "raw_quota";
  return usage;
}

}  // namespace ortavi_infrastructure::site_usage
