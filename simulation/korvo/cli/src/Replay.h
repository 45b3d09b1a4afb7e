// `korvo replay FILE`: a recording's writes (korvo/server/Recording.h) against a running
// host, at their times from the replay's start, as the host's --replay applies them.
//
// On a host whose clock is manual (/sim/CLOCK/mode "manual") the clock is paused, then run to
// each write's time with /sim/CLOCK/step_ms, so that the write comes once the host's parts are
// done with that time; it is left paused where the recording ended. A step that ends elsewhere
// than where it was due (another client paused or stepped the clock) ends the replay with an
// error, since the writes after it would come at other times. On any other host each
// write waits for its time on the steady clock. A write the table refuses (an error, a value
// written back, an extension's refusal in its acknowledgement, a key the table does not have)
// is reported on standard error with its line and what the table said; the replay then goes
// on, or stops when asked. On a host with the control table, a replay that does not reach its
// end (interrupted, killed, cut off) leaves the robot disabled, through a will.
#pragma once

#include <string>
#include <vector>

#include "Client.h"
#include "korvo/Peer.h"
#include "korvo/server/Recording.h"

namespace korvo::cli {

struct ReplayRequest {
  std::string path;  // for messages
  const server::Recording* recording = nullptr;
  bool stopOnError = true;
  // How long each answer of the host may take, in seconds.
  double answerSeconds = 10;
};

// Replays through `client`, connected, whose snapshot was `snapshot`; returns the exit status:
// 0 when the host took every write, 1 otherwise. Throws ClientError when the connection fails.
int Replay(Client& client, const std::vector<EntryUpdate>& snapshot, const ReplayRequest& request);

}  // namespace korvo::cli
