// The headless driver: the application's command layer without a window.
//
//   ortavi_desktop_driver [options] COMMAND ARGS   one call
//   ortavi_desktop_driver [options] --serve        JSON lines on stdin
//
// Options: --home DIR, --data DIR, --label NAME, --path DIR:DIR, --env
// NAME=VALUE (repeatable), --os NAME, --arch NAME, --keychain fake|system,
// --relay-origin URL, --ca FILE (PEM trusted besides the built-in roots),
// --clock RFC3339 (a clock that only moves by control lines), --opener
// PROGRAM, --osascript PATH, --open PATH, --applications DIR, --bin-dirs
// DIR:DIR, --workbuddy-service URL, --workbuddy-host HOST, --version-source
// NAME=URL, --official NAME=URL, --update-host HOST, --update-port N,
// --probe-limit-ms N, --codex-limit-ms N, --launch-limit-ms N,
// --opener-limit-ms N.
//
// Every event is one JSON line on standard output:
//   {"event":"ready","ms":N}                      start-up done (serve)
//   {"event":"answer","id":ID,"answer":ENVELOPE}  the envelope verbatim
//   {"event":"rejected","id":ID,"reason":TEXT}    refused, no envelope
//   {"event":"unhandled","id":ID}                 no such command
//   {"event":"progress","id":ID,"seq":N,"message":MESSAGE}
//   {"event":"restart","id":ID}                   an update asked for a restart
//   {"event":"dialog","kind":"open"|"save","title":T,"filter":F,
//    "extensions":[...],"proposedName":N}         a dialog opened
//   {"event":"control","ok":BOOL}                 a control line was applied
//
// Serve lines: {"id":ID,"label":L,"cmd":C,"args":A} where A is the argument
// text either as a JSON string or written inline (its bytes are taken as
// they stand, so repeated keys survive); or control lines:
//   {"control":"dialog","path":P|null,"hold":B,"confirmOverwrite":B}
//   {"control":"dialog_release"}
//   {"control":"clock","set":RFC3339} / {"control":"clock","advanceMs":N}
//   (setting moves the calendar clock only; advancing also moves elapsed time)
// At the end of input the driver waits for running calls and exits 0.
// A failed start prints the error's display form on standard error and
// exits 101.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ortavi_desktop/app.hpp"
#include "ortavi_domain/encode.hpp"
#include "ortavi_platform/core_dumps.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform_testing/fake_keychain.hpp"

namespace {

using namespace ortavi_desktop;
namespace json = ortavi_platform::json;
namespace time_ns = ortavi_platform::time;

// Held by emit for a whole line, because answers, progress and dialog events can come from tasks
// other than the one reading input.
std::mutex out_mu;

// Writes the text, its newline and the flush under one lock, so two events never share or split a
// line. The flush matters when stdout is a pipe: a reader waiting for this event would otherwise
// see nothing until the buffer filled. The caller passes complete JSON without a newline.
void emit(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Gives the JSON string literal with its quotes and escapes, so callers splice the result straight
// into an event without adding quotes.
std::string jstr(std::string_view s) { return ortavi_domain::to_text(std::string(s)); }

// Empty parts are dropped: "/a::/b:" gives /a and /b, and an empty text gives an empty list.
std::vector<std::filesystem::path> split_dirs(const std::string& text) {
  std::vector<std::filesystem::path> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) {
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

// Reads the bytes unchanged. A file that cannot be opened yields an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The top-level members of one JSON object line with the raw text of each
// value; none when the line is not one object.
std::optional<std::vector<std::pair<std::string, std::string>>> raw_members(std::string_view line) {
  // One cursor shared by the helpers below: each starts at i and leaves it just past what it
  // consumed. For {"id":7,"args":{"a":1}} the result is the pairs id with 7 and args with {"a":1},
  // in line order, and a repeated key gives a pair for each occurrence.
  std::size_t i = 0;
  auto ws = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
  };
  // Expects i on the opening quote and leaves it after the closing one. False means there was no
  // string here or it never ended.
  auto skip_string = [&]() -> bool {
    if (i >= line.size() || line[i] != '"') return false;
    for (++i; i < line.size(); ++i) {
      // The character after a backslash is stepped over unseen, so an escaped quote does not end
      // the string and an escaped backslash does not hide the real closing quote.
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  // Finds where a value ends without checking its content; whoever parses the raw text later
  // judges that.
  auto skip_value = [&]() -> bool {
    ws();
    if (i >= line.size()) return false;
    if (line[i] == '"') return skip_string();
    if (line[i] == '{' || line[i] == '[') {
      // Braces and brackets share one counter. In {"a":[1]} it goes 1, 2, 1, 0, and the value ends
      // just after the character that brings it back to 0.
      int depth = 0;
      while (i < line.size()) {
        char c = line[i];
        // Strings are skipped whole, so a brace or bracket inside one is not counted. The continue
        // is needed because skip_string has already moved i past the closing quote.
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) {
            ++i;
            return true;
          }
        }
        ++i;
      }
      return false;
    }
    while (i < line.size() && line[i] != ',' && line[i] != '}' && line[i] != ' ') ++i;
    return true;
  };
  std::vector<std::pair<std::string, std::string>> out;
  ws();
  if (i >= line.size() || line[i] != '{') return std::nullopt;
  ++i;
  ws();
  // An empty object is a valid line with no members, which differs from the nullopt given for a
  // malformed one.
  if (i < line.size() && line[i] == '}') return out;
  for (;;) {
    ws();
    std::size_t key_start = i;
    if (!skip_string()) return std::nullopt;
    // The slice includes both quotes, so the parser decodes it as a JSON string and a key spelled
    // with escapes still compares equal to its plain name.
    auto key = json::parse_strict(line.substr(key_start, i - key_start));
    if (!key.ok() || !key->is_string()) return std::nullopt;
    ws();
    if (i >= line.size() || line[i] != ':') return std::nullopt;
    ++i;
    ws();
    std::size_t value_start = i;
    if (!skip_value()) return std::nullopt;
    // The key is stored decoded, but the value is a copy of its exact bytes, with inner spacing
    // and repeated keys intact.
    out.emplace_back(key->get<std::string>(), std::string(line.substr(value_start, i - value_start)));
    ws();
    // After a comma the loop demands another key, so a trailing comma before the closing brace
    // makes the line malformed.
    if (i < line.size() && line[i] == ',') {
      ++i;
      continue;
    }
    if (i < line.size() && line[i] == '}') return out;
    return std::nullopt;
  }
}

// The dialogs and clocks are shared with the AppEnv given to the application, so a control line
// changes the very objects the commands use. The two clocks are set together by --clock or both
// stay null, which is why control() tests only one of them.
struct Driver {
  std::unique_ptr<App> app;
  std::shared_ptr<ScriptedDialogs> dialogs;
  std::shared_ptr<time_ns::ManualClock> clock;
  std::shared_ptr<time_ns::ManualMonotonicClock> elapsed;  // moves with advanceMs only

  // The id is captured by value because the sink runs later, on the command's task, when the
  // caller's string may be gone.
  ReplySink sink(const std::string& id) {
    return [id](Reply r) {
      if (r.kind == Reply::Kind::answer) {
        // The envelope is already JSON and goes in unquoted, whereas a rejection reason is plain
        // text and has to pass through jstr.
        emit("{\"event\":\"answer\",\"id\":" + jstr(id) + ",\"answer\":" + r.text + "}");
      } else {
        emit("{\"event\":\"rejected\",\"id\":" + jstr(id) + ",\"reason\":" + jstr(r.text) + "}");
      }
    };
  }

  ProgressSink progress(const std::string& id) {
    // The counter lives on the heap so that copies of this std::function continue one sequence.
    // Each call gets its own, starting at 0.
    auto seq = std::make_shared<std::uint64_t>(0);
    return [id, seq](std::string_view message) {
      emit("{\"event\":\"progress\",\"id\":" + jstr(id) + ",\"seq\":" + std::to_string((*seq)++) +
           ",\"message\":" + std::string(message) + "}");
      // Tells the command that the message was delivered.
      return true;
    };
  }

  // A call; `done` is told when it has answered (or was not handled).
  void call(const std::string& id, const std::string& label, const std::string& cmd, std::string args,
            std::function<void()> done) {
    auto reply = sink(id);
    bool handled = app->dispatch(
        label, cmd, std::move(args),
        [reply, done](Reply r) {
          // The answer is written before done runs, so in one-call mode the line is out before
          // main wakes up and exits.
          reply(std::move(r));
          done();
        },
        progress(id));
    // An unhandled command never invokes the reply, so done has to be called here or a waiting
    // caller would never wake.
    if (!handled) {
      emit("{\"event\":\"unhandled\",\"id\":" + jstr(id) + "}");
      done();
    }
  }

  // Returns whether the line was applied. The caller must have checked that "control" is a string;
  // a member of the wrong type throws, and the serve loop reports that as a failed control.
  bool control(const json::Value& line) {
    const std::string& what = line["control"].get_ref<const std::string&>();
    if (what == "dialog") {
      ScriptedDialogs::Answer a;
      // A null or absent path leaves the answer without one, which cancels the dialog. The other
      // members keep the Answer defaults when absent.
      if (line.contains("path") && line["path"].is_string()) a.path = line["path"].get<std::string>();
      if (line.contains("hold")) a.hold = line["hold"].get<bool>();
      if (line.contains("confirmOverwrite")) a.confirm_overwrite = line["confirmOverwrite"].get<bool>();
      dialogs->push(std::move(a));
      return true;
    }
    if (what == "dialog_release") {
      dialogs->release();
      return true;
    }
    // Without --clock there is no manual clock to move, so the line falls through to false.
    if (what == "clock" && clock) {
      if (line.contains("set")) {
        auto t = time_ns::parse_rfc3339(line["set"].get<std::string>());
        // Returning here also skips advanceMs, so a line with an unreadable time moves neither
        // clock.
        if (!t) return false;
        clock->set(*t);
      }
      // Applied after "set", so a line with both ends at the set time plus advanceMs, while
      // elapsed time moves by advanceMs alone.
      if (line.contains("advanceMs")) {
        const std::chrono::milliseconds d(line["advanceMs"].get<std::int64_t>());
        clock->advance(d);
        elapsed->advance(d);
      }
      return true;
    }
    return false;
  }
};

int usage() {
  std::fputs("usage: ortavi_desktop_driver [options] (COMMAND ARGS | --serve)\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken first so that the "ready" event's milliseconds include option parsing and App::start.
  auto started = std::chrono::steady_clock::now();
  // Keys pass through this process: a crash leaves no core file.
  (void)ortavi_platform::disable_core_dumps();
  AppEnv env;
  Driver driver;
  // In one-call mode no control line can fill the script, so it stays empty and every dialog is
  // cancelled.
  driver.dialogs = std::make_shared<ScriptedDialogs>();
  env.dialogs = driver.dialogs;
  std::string label = "main";
  // The system keychain is touched only when --keychain system asks for it.
  std::string keychain = "fake";
  bool serve = false;
  std::vector<std::string> positional;
  ortavi_infrastructure::DiscoveryContext::Variables variables;
  bool hermetic = false;
  ortavi_infrastructure::SystemLayout layout;
  bool layout_set = false;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument by advancing the loop's own i, so each call takes one more.
    // A missing value ends the process with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    auto ms = [&] { return std::chrono::milliseconds(std::stoll(next())); };
    if (a == "--serve") {
      serve = true;
    } else if (a == "--home") {
      env.environment.home = next();
      hermetic = true;
    } else if (a == "--data") {
      env.data_dir = next();
    } else if (a == "--label") {
      label = next();
    } else if (a == "--path") {
      env.environment.path_dirs = split_dirs(next());
    } else if (a == "--env") {
      std::string kv = next();
      // Splits at the first equals sign, so A=b=c sets A to b=c. A repeated name keeps the last
      // value.
      auto eq = kv.find('=');
      if (eq == std::string::npos) return usage();
      variables[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a == "--os") {
      env.environment.os = next();
    } else if (a == "--arch") {
      env.environment.arch = next();
    } else if (a == "--keychain") {
      keychain = next();
    } else if (a == "--relay-origin") {
      env.relay_origin = next();
    } else if (a == "--ca") {
      env.extra_ca_pem = read_file(next());
    } else if (a == "--clock") {
      auto t = time_ns::parse_rfc3339(next());
      if (!t) return usage();
      // The driver keeps the concrete type so that control lines can move the clock, while the
      // environment sees the same object through its read-only interface.
      driver.clock = std::make_shared<time_ns::ManualClock>(*t);
      env.clock = driver.clock;
      driver.elapsed = std::make_shared<time_ns::ManualMonotonicClock>();
      env.monotonic = driver.elapsed;
    } else if (a == "--opener") {
      env.opener = std::make_shared<CommandOpener>(next(), std::vector<std::filesystem::path>{}, env.opener_limit);
    } else if (a == "--osascript") {
      env.launchers.osascript = next();
    } else if (a == "--open") {
      env.launchers.open = next();
    } else if (a == "--applications") {
      // Giving only one of --applications and --bin-dirs still replaces the whole layout; the
      // other part keeps its SystemLayout default.
      layout.applications = next();
      layout_set = true;
    } else if (a == "--bin-dirs") {
      layout.bin_dirs = split_dirs(next());
      layout_set = true;
    } else if (a == "--workbuddy-service") {
      env.workbuddy_service = next();
    } else if (a == "--workbuddy-host") {
      env.workbuddy_download_host = next();
    } else if (a == "--version-source") {
      std::string kv = next();
      auto eq = kv.find('=');
      if (eq == std::string::npos) return usage();
      std::string name = kv.substr(0, eq), value = kv.substr(eq + 1);
      auto& s = env.version_sources;
      if (name == "codex")
        s.codex = value;
      else if (name == "claude_code")
        s.claude_code = value;
      else if (name == "opencode")
        s.opencode = value;
      else if (name == "harness_cli")
        s.harness_cli = value;
      else if (name == "harness_desktop")
        s.harness_desktop = value;
      else
        return usage();
    } else if (a == "--official") {
      std::string kv = next();
      auto eq = kv.find('=');
      if (eq == std::string::npos) return usage();
      env.official_pages[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a == "--update-host") {
      env.update_host = next();
    } else if (a == "--update-port") {
      auto port = std::stoul(next());
      // Checked before narrowing to 16 bits, where 65537 would otherwise turn into port 1.
      if (port == 0 || port > 65535) return usage();
      env.update_port = static_cast<std::uint16_t>(port);
    } else if (a == "--probe-limit-ms") {
      env.probe_limit = ms();
    } else if (a == "--codex-limit-ms") {
      env.codex_run_limit = ms();
    } else if (a == "--launch-limit-ms") {
      env.launchers.limit = ms();
    } else if (a == "--opener-limit-ms") {
      env.opener_limit = ms();
    } else if (!a.empty() && a[0] == '-' && a.size() > 1 && a[1] == '-') {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    } else {
      positional.push_back(a);
    }
  }
  if (env.data_dir.empty()) return usage();
  // Serve mode takes its commands from stdin and allows no positional arguments; a single call
  // needs exactly two, the command and its argument text.
  if (serve ? !positional.empty() : positional.size() != 2) return usage();
  // A fixture home sees only the variables and PATH given here.
  if (hermetic || !variables.empty()) env.environment.variables = variables;
  // An unset list would be read from the running process, so a fixture home without --path gets an
  // explicit empty one.
  if (hermetic && !env.environment.path_dirs) env.environment.path_dirs = std::vector<std::filesystem::path>{};
  if (layout_set) env.environment.layout = layout;
  if (keychain == "fake") {
    env.keychain = std::make_shared<ortavi_platform_testing::FakeKeychain>();
  } else if (keychain == "system") {
    env.keychain = ortavi_platform::keychain::secret_service();
  } else {
    return usage();
  }
  env.temp_dir = ortavi_platform::process::temp_directory();
  env.restart = [] { emit("{\"event\":\"restart\"}"); };

  // env is moved away here; from now on the driver reaches the dialogs and clocks only through its
  // own shared pointers.
  auto app = App::start(std::move(env));
  if (!app.ok()) {
    std::fprintf(stderr, "%s\n", app.error().display().c_str());
    return 101;
  }
  driver.app = std::move(app).value();
  // Installed before the first call is dispatched, so no dialog can open unreported.
  driver.dialogs->set_on_show([](const DialogRequest& d) {
    std::string ext = "[";
    for (std::size_t i = 0; i < d.extensions.size(); ++i) {
      if (i) ext += ',';
      ext += jstr(d.extensions[i]);
    }
    ext += "]";
    emit(std::string("{\"event\":\"dialog\",\"kind\":\"") + (d.kind == DialogRequest::Kind::save ? "save" : "open") +
         "\",\"title\":" + jstr(d.title) + ",\"filter\":" + jstr(d.filter_name) + ",\"extensions\":" + ext +
         ",\"proposedName\":" + jstr(d.proposed_name) + "}");
  });

  if (!serve) {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    driver.call("1", label, positional[0], positional[1], [&] {
      std::lock_guard lock(mu);
      finished = true;
      // Notifying while mu is held keeps cv alive through the call: main cannot leave its wait and
      // destroy these locals until the lock is released.
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished; });
    lock.unlock();
    // The reply can arrive slightly before its task has ended; destroying the application waits
    // for that task.
    driver.app.reset();
    return 0;
  }

  auto ready_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  emit("{\"event\":\"ready\",\"ms\":" + std::to_string(ready_ms.count()) + "}");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto members = raw_members(line);
    if (!members) {
      // A line that cannot be split has no usable id, so it is reported as a failed control line.
      emit("{\"event\":\"control\",\"ok\":false}");
      continue;
    }
    std::string id, cmd, args;
    std::string call_label = label;
    bool is_control = false;
    // Member order is free, so the whole line is searched for "control" before anything is treated
    // as a call.
    for (auto& [k, raw] : *members) {
      if (k == "control") is_control = true;
    }
    if (is_control) {
      // Control lines are parsed as a whole, unlike calls, whose argument bytes must reach the
      // command untouched.
      auto value = json::parse_strict(line);
      bool ok = value.ok() && value->contains("control") && (*value)["control"].is_string();
      // A wrong member type, such as a number for "hold", throws from the JSON getters; catching
      // it here keeps the serve loop running.
      try {
        ok = ok && driver.control(*value);
      } catch (...) {
        ok = false;
      }
      emit(std::string("{\"event\":\"control\",\"ok\":") + (ok ? "true" : "false") + "}");
      continue;
    }
    for (auto& [k, raw] : *members) {
      // clang before 16 cannot capture a structured binding; the
      // initializer captures a plain reference instead.
      auto text = [&raw = raw]() -> std::string {
        // A string value is decoded and anything else is used as its raw text, so an id of 7
        // becomes the text 7 and comes back in events as "7".
        auto v = json::parse_strict(raw);
        return v.ok() && v->is_string() ? v->get<std::string>() : raw;
      };
      // Unknown members are ignored and a repeated one keeps its last value. Arguments written as
      // a string are decoded once; written inline, {"a":1,"a":2} reaches the command with both
      // members.
      if (k == "id")
        id = text();
      else if (k == "label")
        call_label = text();
      else if (k == "cmd")
        cmd = text();
      else if (k == "args")
        args = (!raw.empty() && raw[0] == '"') ? text() : raw;
    }
    // Nothing waits here: the loop goes on reading while the command runs on its own task. Answers
    // can therefore arrive out of order and are matched by id, and a dialog_release line can reach
    // a call blocked in a held dialog.
    driver.call(id, call_label, cmd, std::move(args), [] {});
  }
  // Waits for the running commands while the driver's other members still exist, so their last
  // events are written before the process exits.
  driver.app.reset();
  return 0;
}
