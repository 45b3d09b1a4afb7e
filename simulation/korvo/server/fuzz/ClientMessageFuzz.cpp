// Feeds arbitrary bytes to the handling of a client's message and checks what must hold for
// every input: a refusal writes nothing, an accepted message (a set, a subscribe, a will, a
// delete) reads back the same after encoding, and every text the server would send is valid
// JSON and reads back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "korvo/Instance.h"
#include "korvo/Peer.h"
#include "korvo/server/MessageHandling.h"
#include "korvo/server/Protocol.h"

namespace {

using namespace korvo;
using namespace korvo::server;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool SameEntries(const std::vector<EntryUpdate>& a, const std::vector<EntryUpdate>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || !a[i].value || !b[i].value || !(*a[i].value == *b[i].value)) {
      return false;
    }
  }
  return true;
}

// Applying writes grows the instance; it is replaced now and then to bound memory.
class Target {
 public:
  Peer& GetPeer() {
    if (!m_peer || ++m_uses == kUsesPerInstance) {
      m_peer.reset();
      if (m_instance != 0) DestroyInstance(m_instance);
      m_instance = CreateInstance();
      m_peer = std::make_unique<Peer>(m_instance);
      m_uses = 0;
    }
    return *m_peer;
  }

 private:
  static constexpr int kUsesPerInstance = 20000;
  InstanceHandle m_instance = 0;
  std::unique_ptr<Peer> m_peer;
  int m_uses = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ClientMessage message = ParseClientMessage(text);

  if (!message.error.empty()) {
    Check(message.entries.empty() && message.prefixes.empty());
    const ServerMessage error = ParseServerMessage(EncodeError(message.error, message.id));
    Check(error.op == "error" && error.message == message.error && error.id == message.id);
  } else if (message.op == ClientMessage::Op::kSubscribe) {
    for (const auto& prefix : message.prefixes) Check(IsValidPrefix(prefix));
    const ClientMessage again =
        ParseClientMessage(EncodeSubscribe(message.prefixes, message.id, message.ack));
    Check(again.error.empty() && again.prefixes == message.prefixes && again.id == message.id &&
          again.ack == message.ack);
  } else if (message.op == ClientMessage::Op::kDelete) {
    Check(message.byPrefix ? IsValidPrefix(message.target) : IsValidKey(message.target));
    const ClientMessage again =
        ParseClientMessage(EncodeDelete(message.target, message.byPrefix, message.id, message.ack));
    Check(again.error.empty() && again.target == message.target &&
          again.byPrefix == message.byPrefix && again.id == message.id);
  } else if (message.op == ClientMessage::Op::kWill) {
    Check(!message.keepAlive ||
          (*message.keepAlive >= kMinKeepAlive && *message.keepAlive <= kMaxKeepAlive));
    const int keepAliveMs = message.keepAlive ? static_cast<int>(message.keepAlive->count()) : 0;
    const ClientMessage again =
        ParseClientMessage(EncodeWill(message.entries, keepAliveMs, message.id, message.ack));
    Check(again.error.empty() && SameEntries(again.entries, message.entries) &&
          again.keepAlive == message.keepAlive && again.id == message.id);
  } else {
    for (const auto& entry : message.entries) Check(IsValidKey(entry.key) && entry.value);
    const ClientMessage again =
        ParseClientMessage(EncodeSet(message.entries, message.id, message.ack));
    Check(SameEntries(again.entries, message.entries) && again.id == message.id &&
          again.ack == message.ack);
    const ServerMessage update = ParseServerMessage(EncodeUpdate(message.entries));
    Check(update.op == "update" && SameEntries(update.entries, message.entries));
    const ServerMessage ack = ParseServerMessage(EncodeAck(message.id));
    Check(ack.op == "ack" && ack.id == message.id);
  }

  // The host's read-only prefix: a set under it is refused whole, whatever else it holds.
  static const std::vector<std::string> readOnly{"/halsim/"};
  static Target target;
  Peer& peer = target.GetPeer();
  const HandledMessage handled = HandleClientMessage(peer, text, readOnly);
  const bool underReadOnly =
      std::any_of(message.entries.begin(), message.entries.end(),
                  [](const EntryUpdate& entry) { return entry.key.starts_with("/halsim/"); }) ||
      (message.op == ClientMessage::Op::kDelete && message.target.starts_with("/halsim/"));
  if (handled.error.empty()) {
    Check(message.error.empty() && !underReadOnly);
  } else {
    const ServerMessage error = ParseServerMessage(handled.error);
    Check(error.op == "error" && error.id == message.id);
    // Besides what the parser refuses and the read-only prefix, only the store's limits may
    // refuse a write.
    Check(!message.error.empty() || underReadOnly ||
          error.message.starts_with("refused: the table service holds at most") ||
          (message.op == ClientMessage::Op::kDelete && error.message.starts_with("no entry ")));
  }
  if (handled.snapshot) {
    // A subscribe's snapshot is a list of entries to read, as the server reads it.
    EntryList list = *handled.snapshot;
    const std::vector<EntryUpdate> entries = peer.ReadEntries(list, SIZE_MAX);
    Check(ParseServerMessage(EncodeSnapshot(entries, handled.id)).op == "snapshot");
  }
  return 0;
}
