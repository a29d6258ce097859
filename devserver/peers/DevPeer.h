#pragma once
// The `devpeer` command: simulated outside parties of the messaging service for the devstack.
//
//   devpeer lead --to AGENT [--lead ID] [common options]
//       the system account pushes the requirement card of a seed lead to AGENT, waits for the
//       server's acknowledgement and exits.
//   devpeer customer --as USER [--to AGENT] [--say TEXT | --silent] [--answer]
//                    [--save-files DIR] [common options]
//       the customer logs in and sends TEXT (a greeting by default) to AGENT (its agent in the
//       seed by default); with --answer it then stays and answers every text it receives until
//       SIGINT or SIGTERM, otherwise it exits once the server acknowledged the text. With
//       --save-files DIR it also stays and saves every picture it receives into DIR as
//       "picture-<n>" and "thumbnail-<n>" (the file store's thumbnail), answering
//       "已保存：<bytes> bytes" for each, and every voice message as "voice-<n>.amr" with its
//       sound decoded beside it as "voice-<n>.wav", answering "已保存语音：<length> ms". A
//       customer that stays reports every message it receives, with its extension, on its output.
//       With --accept-calls it stays, accepts every call from another account of the service
//       (the settings name the STUN and TURN server) and reports the calls and their ICE.
//
// Common options: --devstack DIR (default $HARBEK_DEVSTACK_DIR, else ./.devstack), --settings FILE
// (default DIR/settings.json), --services FILE (default DIR/services.json; optional), --seed FILE,
// --timeout SECONDS (login and acknowledgement, default 30), --appkey ORG#APP (address accounts
// as "<appkey>_<user>", as the messaging client does). The account's password comes from
// $DEVPEER_PASSWORD, else the devstack's demo password for its role.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace devserver::peers {

// Runs the command (arguments without the program name); answers the exit status: 0 done,
// 1 failed, 2 bad usage. The answering customer runs until `waitUntilStopped` returns.
int runDevPeer(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const std::function<void()>& waitUntilStopped);

}  // namespace devserver::peers
