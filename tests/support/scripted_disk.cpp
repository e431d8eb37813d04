#include "scripted_disk.hpp"

#include <cerrno>
#include <type_traits>
#include <utility>

namespace pictitle::testing {

void ScriptedDisk::script(const std::string& operation,
                          std::vector<int> answers) {
  scripts_[operation].assign(answers.begin(), answers.end());
}

void ScriptedDisk::addEntry(const std::string& name) {
  memory_[name] = FileIdentity{1, nextInode_++};
}

int ScriptedDisk::next(const std::string& operation) const {
  auto& script = scripts_[operation];
  if (script.empty()) return kReal;
  const int scripted = script.front();
  script.pop_front();
  return scripted;
}

template <typename Result, typename Made>
Result ScriptedDisk::answer(std::string call, const std::string& operation,
                            const Made& made) const {
  calls_.push_back(call);
  const int scripted = next(operation);
  Result result = [&]() -> Result {
    if constexpr (std::is_same_v<Result, int>) {
      return scripted == kReal ? made() : scripted;
    } else {
      if (scripted == kReal || scripted == 0) return made();
      return std::unexpected(scripted);
    }
  }();
  if (afterCall) afterCall(call);
  return result;
}

int ScriptedDisk::statEntry(const std::string& name) const {
  return answer<int>("stat " + name, "stat", [&] {
    if (blind_) return ENOENT;
    if (real_ != nullptr) return real_->statEntry(name);
    return memory_.contains(name) ? 0 : ENOENT;
  });
}

std::expected<FileState, int> ScriptedDisk::identify(
    const std::string& path) const {
  using Result = std::expected<FileState, int>;
  return answer<Result>("identify " + path, "identify", [&]() -> Result {
    Result state = std::unexpected(ENOENT);
    if (real_ != nullptr) {
      state = real_->identify(path);
    } else if (const auto found = memory_.find(path); found != memory_.end()) {
      state = FileState{found->second};  // every file in memory is empty
    }
    // Far above any number a test directory's files have.
    if (state && renumbering_) state->identity.inode = (++renumbered_) << 40;
    return state;
  });
}

bool ScriptedDisk::keepsInodeNumbers(const std::string& path) const {
  // Not scripted: a disk renumbers or it does not.
  const std::string call = "keepsInodeNumbers " + path;
  calls_.push_back(call);
  const bool keeps =
      !renumbering_ && (real_ == nullptr || real_->keepsInodeNumbers(path));
  if (afterCall) afterCall(call);
  return keeps;
}

std::expected<std::string, int> ScriptedDisk::readLink(
    const std::string& name) const {
  using Result = std::expected<std::string, int>;
  return answer<Result>("readLink " + name, "readLink", [&]() -> Result {
    if (real_ != nullptr) return real_->readLink(name);
    return std::unexpected(memory_.contains(name) ? EINVAL : ENOENT);
  });
}

int ScriptedDisk::renameNoReplace(const std::string& from,
                                  const std::string& to) {
  return answer<int>("renameNoReplace " + from + " " + to, "renameNoReplace",
                     [&] {
                       if (real_ != nullptr)
                         return real_->renameNoReplace(from, to);
                       if (!memory_.contains(from)) return ENOENT;
                       if (memory_.contains(to)) return EEXIST;
                       memory_[to] = memory_[from];
                       memory_.erase(from);
                       return 0;
                     });
}

int ScriptedDisk::link(const std::string& from, const std::string& to) {
  return answer<int>("link " + from + " " + to, "link", [&] {
    if (real_ != nullptr) return real_->link(from, to);
    if (!memory_.contains(from)) return ENOENT;
    if (memory_.contains(to)) return EEXIST;
    memory_[to] = memory_[from];
    return 0;
  });
}

int ScriptedDisk::unlink(const std::string& name) {
  return answer<int>("unlink " + name, "unlink", [&] {
    if (real_ != nullptr) return real_->unlink(name);
    return memory_.erase(name) == 1 ? 0 : ENOENT;
  });
}

std::expected<FileState, int> ScriptedDisk::createExclusive(
    const std::string& name) {
  using Result = std::expected<FileState, int>;
  return answer<Result>("createExclusive " + name, "createExclusive",
                        [&]() -> Result {
                          if (real_ != nullptr)
                            return real_->createExclusive(name);
                          if (memory_.contains(name))
                            return std::unexpected(EEXIST);
                          addEntry(name);
                          return FileState{memory_[name]};
                        });
}

int ScriptedDisk::rename(const std::string& from, const std::string& to) {
  return answer<int>("rename " + from + " " + to, "rename", [&] {
    // The look and the rename are not one step, which does for a double.
    if (refusing_ && from != to &&
        (real_ != nullptr       ? real_->statEntry(to)
         : memory_.contains(to) ? 0
                                : ENOENT) == 0) {
      return EEXIST;
    }
    if (real_ != nullptr) return real_->rename(from, to);
    if (!memory_.contains(from)) return ENOENT;
    if (from == to) return 0;
    memory_[to] = memory_[from];
    memory_.erase(from);
    return 0;
  });
}

}  // namespace pictitle::testing
