// A program of a user's own on the installed korvo::server's protocol, for the package test:
// a client's set applied through a peer as the server applies it, the update the server would
// send for it, and the recording's line of the write, read back. Prints "/test/speed 0.5".
#include <iostream>
#include <vector>

#include "korvo/Instance.h"
#include "korvo/Peer.h"
#include "korvo/server/MessageHandling.h"
#include "korvo/server/Protocol.h"
#include "korvo/server/Recording.h"

int main() {
  using namespace korvo::server;
  const korvo::InstanceHandle instance = korvo::CreateInstance();
  {
    korvo::Peer peer(instance);
    const std::vector<korvo::EntryUpdate> set{{"/test/speed", korvo::Value::MakeDouble(0.5)}};
    const HandledMessage handled = HandleClientMessage(peer, EncodeSet(set, "1", true));
    if (!handled.error.empty() || !handled.ack) {
      std::cerr << "refused: " << handled.error << '\n';
      return 1;
    }
  }
  const ServerMessage update =
      ParseServerMessage(EncodeUpdate(korvo::GetEntries(instance, "/test/")));
  if (update.op != "update" || update.entries.size() != 1) {
    std::cerr << "no update: " << update.message << '\n';
    return 1;
  }
  const RecordingLine line = ParseRecordingLine(EncodeRecordedWrite(5, update.entries.front()));
  if (line.kind != RecordingLine::Kind::kWrite) {
    std::cerr << "no write: " << line.error << '\n';
    return 1;
  }
  std::cout << line.entry.key << ' ' << FormatDouble(line.entry.value->GetDouble()) << '\n';
  korvo::DestroyInstance(instance);
  return 0;
}
