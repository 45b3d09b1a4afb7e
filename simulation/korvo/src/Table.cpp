// Tables are key prefixes: they only join keys and forward to the instance.
#include "korvo/Instance.h"
#include "korvo/Korvo.h"

namespace korvo {

namespace {

// Always puts a slash between the parts: "" and "a" give "/a", then "/a" and "b" give "/a/b".
// Nothing is checked here, so a key of "/b" gives "/a//b", which IsValidKey refuses.
std::string JoinKey(std::string_view path, std::string_view key) {
  std::string joined;
  joined.reserve(path.size() + 1 + key.size());
  joined.append(path).append("/").append(key);
  return joined;
}

}  // namespace

std::shared_ptr<Korvo> KorvoInstance::GetTable(std::string_view key) const {
  return std::make_shared<Korvo>(m_handle, JoinKey("", key));
}

Korvo::Korvo(InstanceHandle instance, std::string path)
    : m_instance(instance), m_path(std::move(path)) {}

Korvo::~Korvo() = default;

std::shared_ptr<Korvo> Korvo::GetSubTable(std::string_view key) const {
  return std::make_shared<Korvo>(m_instance, JoinKey(m_path, key));
}

KorvoEntry Korvo::GetEntry(std::string_view key) const {
  // The qualifier is needed: inside the class, the member GetEntry hides the namespace's function.
  return KorvoEntry(korvo::GetEntry(m_instance, JoinKey(m_path, key)));
}

KorvoInstance Korvo::GetInstance() const { return KorvoInstance(m_instance); }

}  // namespace korvo
