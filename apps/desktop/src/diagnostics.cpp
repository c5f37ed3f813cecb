// The redacted diagnostics export.
#include "ortavi_desktop/diagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_platform/fault.hpp"
#include "task.hpp"

namespace ortavi_desktop {

// Redacts by selection: each field is copied by name, so a new member of the snapshot stays out
// until it is added here. Of an error only the code is written, not its text, and a source gives
// its hash, family and scope but not its path.
std::string diagnostics_text(const std::vector<ortavi_domain::AgentSnapshot>& agents, std::string_view os,
                             std::string_view arch) {
  json::Value doc = json::Value::object();
  json::Value list = json::Value::array();
  for (const auto& a : agents) {
    json::Value entry = json::Value::object();
    entry["agentId"] = std::string(ortavi_domain::to_string(a.agent_id));
    entry["configStatus"] = std::string(ortavi_domain::to_string(a.config_status));
    // Without an error the key is still written, as null, so every agent entry has the same keys.
    entry["errorCode"] = a.error ? json::Value(a.error->code) : json::Value(nullptr);
    // Two values only: every status other than not_found is reported as "found".
    entry["executableStatus"] =
        a.executable.status == ortavi_domain::ExecutableStatus::not_found ? "not_found" : "found";
    json::Value sources = json::Value::array();
    for (const auto& s : a.sources) {
      json::Value src = json::Value::object();
      src["contentHash"] = s.content_hash;
      src["schemaFamily"] = s.schema_family;
      src["scope"] = s.scope;
      sources.push_back(std::move(src));
    }
    entry["sources"] = std::move(sources);
    list.push_back(std::move(entry));
  }
  doc["agents"] = std::move(list);
  doc["appVersion"] = std::string(kAppVersion);
  doc["arch"] = std::string(arch);
  doc["os"] = std::string(os);
  doc["siteConfigured"] = true;
  return json::write(doc, true);
}

// Both failures share one code and differ in text: one for a file that could not be opened, one
// for trouble after that. The fault points take the same exits as real failures.
Status write_diagnostics(const std::filesystem::path& path, std::string_view text) {
  auto cannot_open = [] {
    return AppError::make("DIAGNOSTICS_WRITE_FAILED", "无法保存诊断文件，请选择可写位置。", true);
  };
  auto cannot_write = [] { return AppError::make("DIAGNOSTICS_WRITE_FAILED", "诊断文件写入失败。", true); };
  if (FAULT_POINT("diagnostics.open") != 0) return cannot_open();
  // The mode 0600 applies only to a file created here; an existing file is emptied and keeps its
  // mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return cannot_open();
  std::size_t done = 0;
  bool failed = FAULT_POINT("diagnostics.write") != 0;
  // write may take less than it was given. If 600 of 1000 bytes are taken, done is 600 and the
  // next call asks for the other 400. An interrupted call is repeated, and a result of 0 counts as
  // failure so that the loop cannot spin.
  while (!failed && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Runs after a failed write too, so the descriptor is not leaked. Its own result counts because
  // some file systems report a write error only on close.
  if (::close(fd) != 0) failed = true;
  if (failed) return cannot_write();
  return {};
}

// Answers false when the dialog is cancelled, with nothing written, and true only once the file
// has been written and closed.
void diagnostics_export(App::Task& t) {
  respond<Empty>(t, [&](Empty&) {
    return blocking(t.app, [&](Backend& b) -> Result<bool> {
      DialogRequest dialog;
      dialog.kind = DialogRequest::Kind::save;
      dialog.title = "导出脱敏诊断 · 分享前请检查";
      dialog.filter_name = "JSON";
      dialog.extensions = {"json"};
      dialog.proposed_name = "ortavi-diagnostics.json";
      // A chosen file that exists is replaced only after the user confirms.
      dialog.confirm_overwrite = true;
      auto picked = t.app.env().dialogs->show(dialog);
      if (!picked) return false;
      std::string text =
          diagnostics_text(b.agents, ortavi_infrastructure::build_os(), ortavi_infrastructure::build_arch());
      ORTAVI_TRY(write_diagnostics(*picked, text));
      return true;
    });
  });
}

}  // namespace ortavi_desktop
