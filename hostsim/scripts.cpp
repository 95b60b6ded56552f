// The scripts system: attaching plug-in scripts to objects, their events,
// timers and delayed custom events on game time, and safe removal.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "allocator.h"
#include "server.h"
#include "text.h"

namespace hostsim {

AttachedScript* Server::Attach(GameObject* object, const char* name, const char* parameters) {
  if (!IsValidObject(object) || name == nullptr || !library_.IsOpen()) return nullptr;
  auto create = library_.Entry().Create_Script;
  if (create == nullptr) return nullptr;
  ScriptImpClass* script = nullptr;
  {
    PluginCall call(*this, "script");
    script = create(name);
  }
  if (script == nullptr) {
    // Said once per name: a plug-in may ask for a script it never registered
    // at every map.
    if (unknownScripts_.insert(Lower(name)).second) {
      Print(std::string("[hostsim] Create_Script found no script \"") + name + "\"\n");
    }
    return nullptr;
  }
  auto attached = std::make_unique<AttachedScript>();
  AttachedScript* a = attached.get();
  a->script = script;
  a->object = object;
  a->name = name;
  size_t length = parameters != nullptr ? std::strlen(parameters) : 0;
  a->parameters = std::make_unique<char[]>(length + 1);
  if (length > 0) std::memcpy(a->parameters.get(), parameters, length);
  a->parameters[length] = '\0';
  object->Scripts.push_back(std::move(attached));
  scripts_[script] = a;
  script->HostAttach(object, a->parameters.get());
  ++depth_;
  {
    PluginCall call(*this, "script");
    script->Created(object);
  }
  --depth_;
  return a;
}

void Server::ForEachScript(GameObject* object, const std::function<void(ScriptImpClass*)>& event) {
  if (live_.count(object) == 0) return;
  std::vector<AttachedScript*> list;
  list.reserve(object->Scripts.size());
  for (auto& attached : object->Scripts) list.push_back(attached.get());
  ++depth_;
  for (AttachedScript* attached : list) {
    if (!attached->removed && attached->script != nullptr) {
      PluginCall call(*this, "script");
      event(attached->script);
    }
  }
  --depth_;
}

void Server::DestroyScripts(GameObject* object, bool sendDestroyed) {
  if (sendDestroyed) {
    ForEachScript(object, [object](ScriptImpClass* script) { script->Destroyed(object); });
  }
  for (auto& attached : object->Scripts) {
    if (!attached->removed) {
      attached->removed = true;
      removedScripts_.push_back(attached.get());
    }
  }
}

void Server::RemoveScriptNow(AttachedScript* attached) {
  ScriptImpClass* script = attached->script;
  if (script != nullptr) {
    scripts_.erase(script);
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [script](const Timer& t) { return t.script == script; }),
                  timers_.end());
    attached->script = nullptr;
    HostKitDestroyScript(script, &HostAllocator::Free);
  }
}

void Server::SweepScripts() {
  if (depth_ > 0) return;
  std::vector<AttachedScript*> removed;
  removed.swap(removedScripts_);
  for (AttachedScript* attached : removed) RemoveScriptNow(attached);
  for (auto& object : objects_) {
    auto& list = object->Scripts;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const std::unique_ptr<AttachedScript>& a) { return a->removed; }),
               list.end());
  }
}

void Server::RequestDestroyScript(ScriptImpClass* script) {
  auto it = scripts_.find(script);
  if (it == scripts_.end() || it->second->removed) return;
  it->second->removed = true;
  removedScripts_.push_back(it->second);
  Settle();
}

void Server::FireDue() {
  // Timers and delayed custom events due at this frame, in the order they
  // were started; what they start for this frame waits for the next one.
  const double now = GameTime();
  std::vector<Timer> due;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->due <= now + kTimeEpsilon) {
      due.push_back(*it);
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<DelayedCustom> customs;
  for (auto it = customs_.begin(); it != customs_.end();) {
    if (it->due <= now + kTimeEpsilon) {
      customs.push_back(*it);
      it = customs_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end(),
            [](const Timer& a, const Timer& b) { return a.order < b.order; });
  ++depth_;
  for (const Timer& timer : due) {
    auto it = scripts_.find(timer.script);
    if (it == scripts_.end() || it->second->removed || !IsValidObject(timer.object)) continue;
    PluginCall call(*this, "timer");
    timer.script->Timer_Expired(timer.object, timer.number);
  }
  for (const DelayedCustom& custom : customs) {
    if (!IsValidObject(custom.target)) continue;
    GameObject* sender =
        custom.sender != nullptr && IsValidObject(custom.sender) ? custom.sender : nullptr;
    ForEachScript(custom.target, [&](ScriptImpClass* script) {
      script->Custom(custom.target, custom.type, custom.parameter, sender);
    });
  }
  // Explosives on their timers.
  std::vector<GameObject*> detonating;
  for (auto& object : objects_) {
    if (object->DetonateAt != 0 && object->DetonateAt <= levelTime_ + kTimeEpsilon &&
        !object->Dying) {
      detonating.push_back(object.get());
    }
  }
  for (GameObject* object : detonating) Detonate(object);
  --depth_;
}

// ---- script host operations ----------------------------------------------------

void Server::AttachScript(GameObject* object, const char* name, const char* parameters) {
  Attach(object, name, parameters);
  Settle();
}

bool Server::HasScript(GameObject* object, const char* name) {
  if (!IsValidObject(object) || name == nullptr) return false;
  for (auto& attached : object->Scripts) {
    if (!attached->removed && EqualsNoCase(attached->name, name)) return true;
  }
  return false;
}

void Server::AttachScriptOnce(GameObject* object, const char* name, const char* parameters) {
  if (HasScript(object, name)) return;
  AttachScript(object, name, parameters);
}

void Server::StartTimer(GameObject* object, ScriptImpClass* script, float seconds, int number) {
  auto it = scripts_.find(script);
  if (it == scripts_.end() || it->second->removed || !IsValidObject(object)) return;
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // It fires in the first frame that reaches its time, never in the frame
  // that started it.
  double wait = std::min(std::max(static_cast<double>(seconds), 2 * kTimeEpsilon), 1e9);
  timers_.push_back({GameTime() + wait, order_++, object, script, number});
}

void Server::SendCustomEvent(GameObject* sender, GameObject* target, int type, int parameter,
                             float delay) {
  if (!IsValidObject(target)) return;
  if (std::isfinite(delay) && delay > 0) {
    double wait = std::min(std::max(static_cast<double>(delay), 2 * kTimeEpsilon), 1e9);
    customs_.push_back({GameTime() + wait, order_++, sender, target, type, parameter});
    return;
  }
  GameObject* from = IsValidObject(sender) ? sender : nullptr;
  ForEachScript(target,
                [&](ScriptImpClass* script) { script->Custom(target, type, parameter, from); });
  Settle();
}

const char* Server::GetScriptParameter(ScriptImpClass* script, const char* name) {
  auto it = scripts_.find(script);
  if (it == scripts_.end() || name == nullptr) return "";
  AttachedScript* attached = it->second;
  auto cached = attached->parameterCache.find(name);
  if (cached != attached->parameterCache.end()) return cached->second.c_str();
  // Position of `name` in "Name:type,Name:type".
  const ScriptRegistrant* registrant = script->Registrant();
  const char* description = registrant != nullptr ? registrant->ParameterDescription() : nullptr;
  std::vector<std::string> names;
  if (description != nullptr) {
    std::string text = description;
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      std::string item =
          text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      names.push_back(TrimText(item.substr(0, item.find(':'))));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  size_t position = names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualsNoCase(names[i], name)) {
      position = i;
      break;
    }
  }
  std::string value;
  if (position < names.size()) {
    std::string text = attached->parameters.get();
    size_t start = 0;
    bool found = true;
    for (size_t i = 0; i < position; ++i) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) {
        found = false;
        break;
      }
      start = comma + 1;
    }
    if (found) {
      if (position + 1 == names.size()) {
        value = text.substr(start);  // the last parameter takes the rest, commas included
      } else {
        size_t comma = text.find(',', start);
        value = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      }
    }
  }
  auto& slot = attached->parameterCache[name];
  slot = value;
  return slot.c_str();
}

int Server::RandomInt(int low, int high) {
  if (!forcedRandom_.empty()) {
    // A value queued by "sim random", kept within the range asked for.
    int value = forcedRandom_.front();
    forcedRandom_.pop_front();
    if (high <= low) return low;
    return std::clamp(value, low, high - 1);
  }
  if (high <= low) return low;
  std::uniform_int_distribution<long long> draw(low, static_cast<long long>(high) - 1);
  return static_cast<int>(draw(random_));
}

}  // namespace hostsim
