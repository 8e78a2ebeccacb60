// The page's commands, each written once. A new command is its line here and its definition in
// Commands (commands.cpp); the dispatch table, the Operations interface, the declarations of
// Commands and the tests' FakeOperations are all made from this list.
//
// KV_PAGE_COMMANDS(TASK, SYNC, FIXED) expands to one call a command, in the order of the handler list:
//   TASK(name, result, arguments...)  a task on the asynchronous runtime answering runtime::Task<result>
//                                     (Body, or Answer for a command that may answer nothing)
//   SYNC(name, arguments...)          at once on the event-loop thread (short, no network), answering Body
//   FIXED(name, json)                 answered by the dispatcher itself with the JSON text `json`
// `name` is the command's name on the page and the operation's. Each argument is
// (C++ type, parameter name, key in the page's call); the type is bool or std::string.
#pragma once

#define KV_PAGE_COMMANDS(TASK, SYNC, FIXED)                                                          \
  TASK(get_status, Body, (bool, force_permissions, "forcePermissions"))                              \
  TASK(start_access, Body)                                                                           \
  TASK(stop_access, Body)                                                                            \
  TASK(complete_gitlab_web_intent, Body, (std::string, intent, "intent"))                            \
  TASK(start_proxy, Body)                                                                            \
  TASK(stop_proxy, Body)                                                                             \
  TASK(proxy_live_stats, Body)                                                                       \
  TASK(set_launch_at_login, Body, (bool, enabled, "enabled"))                                        \
  TASK(set_proxy_auto_connect, Body, (bool, enabled, "enabled"))                                     \
  TASK(begin_enrollment, Body)                                                                       \
  TASK(complete_enrollment, Body)                                                                    \
  TASK(cancel_enrollment, Body)                                                                      \
  TASK(revoke_registration, Body)                                                                    \
  TASK(register_admin_touch_id, Body)                                                                \
  TASK(login_admin_touch_id, Body, (std::string, intent, "intent"))                                  \
  SYNC(take_admin_login_intent)                                                                      \
  SYNC(take_gitlab_web_intent)                                                                       \
  TASK(check_for_update, Body)                                                                       \
  /* Success restarts the program: the answer is then empty and the page gets none. */               \
  TASK(install_update, Answer)                                                                       \
  TASK(refresh_app_update, Body)                                                                     \
  SYNC(get_app_update_status)                                                                        \
  SYNC(open_update_download)                                                                         \
  SYNC(present_app_update)                                                                           \
  SYNC(quit_app)                                                                                     \
  FIXED(maintenance_supported, "false")                                                              \
  TASK(get_ssh_status, Body)                                                                         \
  TASK(configure_ssh, Body, (std::string, action, "action"), (std::string, public_key, "publicKey"), \
       (bool, automatic, "automatic"))                                                               \
  SYNC(open_maintenance_logs)                                                                        \
  TASK(export_maintenance_diagnostics, Body)

// KV_PAGE_MAP(F, (a...), (b...), ...) is F(a...), F(b...), ...: one piece a command argument, comma
// separated; nothing for none. Up to six arguments.
#define KV_PAGE_MAP(F, ...)                                                                                         \
  KV_PAGE_MAP_PICK(__VA_ARGS__ __VA_OPT__(, ) KV_PAGE_MAP6, KV_PAGE_MAP5, KV_PAGE_MAP4, KV_PAGE_MAP3, KV_PAGE_MAP2, \
                   KV_PAGE_MAP1, KV_PAGE_MAP0)                                                                      \
  (F __VA_OPT__(, ) __VA_ARGS__)
#define KV_PAGE_MAP_PICK(a1, a2, a3, a4, a5, a6, map, ...) map
#define KV_PAGE_MAP0(F)
#define KV_PAGE_MAP1(F, a) F a
#define KV_PAGE_MAP2(F, a, ...) F a, KV_PAGE_MAP1(F, __VA_ARGS__)
#define KV_PAGE_MAP3(F, a, ...) F a, KV_PAGE_MAP2(F, __VA_ARGS__)
#define KV_PAGE_MAP4(F, a, ...) F a, KV_PAGE_MAP3(F, __VA_ARGS__)
#define KV_PAGE_MAP5(F, a, ...) F a, KV_PAGE_MAP4(F, __VA_ARGS__)
#define KV_PAGE_MAP6(F, a, ...) F a, KV_PAGE_MAP5(F, __VA_ARGS__)

// The pieces of one argument (type, name, key).
#define KV_PAGE_PARAMETER(type, name, key) type name
#define KV_PAGE_ARGUMENT(type, name, key) \
  ::kv::client::ipc::Argument { key, ::kv::client::ipc::argument_type<type> }

// The operations' declarations: pure in the interface, overriding in an implementation.
#define KV_PAGE_PURE_TASK(name, result, ...) \
  virtual runtime::Task<result> name(KV_PAGE_MAP(KV_PAGE_PARAMETER, __VA_ARGS__)) = 0;
#define KV_PAGE_PURE_SYNC(name, ...) virtual Body name(KV_PAGE_MAP(KV_PAGE_PARAMETER, __VA_ARGS__)) = 0;
#define KV_PAGE_OVERRIDE_TASK(name, result, ...) \
  runtime::Task<result> name(KV_PAGE_MAP(KV_PAGE_PARAMETER, __VA_ARGS__)) override;
#define KV_PAGE_OVERRIDE_SYNC(name, ...) Body name(KV_PAGE_MAP(KV_PAGE_PARAMETER, __VA_ARGS__)) override;
// For the generators a FIXED command has no part in.
#define KV_PAGE_NO_OPERATION(name, json)
