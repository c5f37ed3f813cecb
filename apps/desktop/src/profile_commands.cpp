// The profile commands. Until the profile service is wired in they answer
// that the local core is unavailable.
#include "ortavi_desktop/profile_commands.hpp"

#include "ortavi_desktop/update_commands.hpp"
#include "task.hpp"

namespace ortavi_desktop {

using namespace profile_commands;

namespace {
template <class P>
void unavailable(App::Task& t) {
  respond<P>(t, [](P&) -> Result<Nothing> { return core_unavailable(); });
}
}  // namespace

void profile_test(App::Task& t) { unavailable<TestProfile>(t); }
void profile_usage(App::Task& t) { unavailable<ProfileRequest>(t); }
void profile_documents(App::Task& t) { unavailable<SwitchProfile>(t); }
void profile_note(App::Task& t) { unavailable<NoteProfile>(t); }
void profile_switch(App::Task& t) { unavailable<SwitchProfile>(t); }
void profile_save(App::Task& t) { unavailable<SaveProfile>(t); }
void profile_migrate_backup(App::Task& t) { unavailable<ProfileRequest>(t); }
void profile_read_draft(App::Task& t) { unavailable<ProfileRequest>(t); }
void profiles_get(App::Task& t) { unavailable<Empty>(t); }

Result<std::shared_ptr<update_commands::InstallGuard>> raise_installing(App& app) {
  auto flag = app.states().updates.installing;
  return app.pool().submit([flag]() -> Result<std::shared_ptr<update_commands::InstallGuard>> {
    flag->store(true, std::memory_order_release);
    return std::make_shared<update_commands::InstallGuard>(flag);
  }).wait();
}

}  // namespace ortavi_desktop
