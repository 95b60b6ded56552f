// The scripts system: attaching plug-in scripts to objects, their events,
// timers and delayed custom events on game time, and safe removal.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "allocator.h"
#include "server.h"
#include "text.h"

namespace hostsim {

// Creates the script, files it under the object and in scripts_, then delivers Created. The
// object's Scripts list owns the returned record, so the pointer holds only until a Sweep after
// the script is marked removed. Callers must not free it.
AttachedScript* ScriptSystem::Attach(GameObject* object, const char* name, const char* parameters) {
  if (!server_.IsValidObject(object) || name == nullptr || !server_.library_.IsOpen())
    return nullptr;
  auto create = server_.library_.Entry().Create_Script;
  if (create == nullptr) return nullptr;
  ScriptImpClass* script = nullptr;
  {
    PluginCall call(server_, "script");
    script = create(name);
  }
  if (script == nullptr) {
    // Said once per name: a plug-in may ask for a script it never registered
    // at every map.
    if (unknown_.insert(Lower(name)).second) {
      server_.Print(std::string("[hostsim] Create_Script found no script \"") + name + "\"\n");
    }
    return nullptr;
  }
  auto attached = std::make_unique<AttachedScript>();
  AttachedScript* a = attached.get();
  a->script = script;
  a->object = object;
  a->name = name;
  // Null parameters are stored as an empty string, so HostAttach and Parameter always have a
  // terminated text to read.
  size_t length = parameters != nullptr ? std::strlen(parameters) : 0;
  a->parameters = std::make_unique<char[]>(length + 1);
  if (length > 0) std::memcpy(a->parameters.get(), parameters, length);
  a->parameters[length] = '\0';
  // The list holds unique_ptrs, so a record keeps its address when the vector grows. The raw
  // pointers in scripts_ and removed_ depend on that.
  object->Scripts.push_back(std::move(attached));
  // This must precede Created. A script that starts a timer or reads a parameter there is looked
  // up in scripts_, and without the entry the timer would be dropped and the parameter would read
  // as "".
  scripts_[script] = a;
  script->HostAttach(object, a->parameters.get());
  // The raised depth makes Sweep return at once, so a script that asks for its own removal in
  // Created is only marked and not destroyed while its method is still running.
  ++server_.depth_;
  {
    PluginCall call(server_, "script");
    script->Created(object);
  }
  --server_.depth_;
  return a;
}

// A script that is marked removed but not yet swept counts as absent, so the same name can be
// attached again before the old one is freed.
bool ScriptSystem::Has(GameObject* object, const char* name) const {
  if (!server_.IsValidObject(object) || name == nullptr) return false;
  for (auto& attached : object->Scripts) {
    if (!attached->removed && EqualsNoCase(attached->name, name)) return true;
  }
  return false;
}

// Works from a copy of the list, because a handler may attach scripts and reallocate
// object->Scripts. If A's handler removes B and attaches C, B is skipped by the removed test and C
// does not get this event.
void ScriptSystem::ForEach(GameObject* object, const std::function<void(ScriptImpClass*)>& event) {
  if (!server_.Exists(object)) return;
  std::vector<AttachedScript*> list;
  list.reserve(object->Scripts.size());
  for (auto& attached : object->Scripts) list.push_back(attached.get());
  // While the depth is above zero no Sweep frees records, so the copied pointers stay readable
  // through the loop.
  ++server_.depth_;
  for (AttachedScript* attached : list) {
    if (!attached->removed && attached->script != nullptr) {
      PluginCall call(server_, "script");
      event(attached->script);
    }
  }
  --server_.depth_;
}

// Only marks the scripts; Sweep or ForgetObject frees them. Destroyed has to go out before the
// marking, since ForEach passes over removed scripts.
void ScriptSystem::RemoveAll(GameObject* object, bool sendDestroyed) {
  if (sendDestroyed) {
    ForEach(object, [object](ScriptImpClass* script) { script->Destroyed(object); });
  }
  for (auto& attached : object->Scripts) {
    // A script may have removed itself while handling Destroyed. The test keeps it from being
    // queued in removed_ a second time.
    if (!attached->removed) {
      attached->removed = true;
      removed_.push_back(attached.get());
    }
  }
}

// A second request for the same script returns false, because Live no longer finds it, so each
// record is queued once.
bool ScriptSystem::MarkRemoved(ScriptImpClass* script) {
  AttachedScript* attached = Live(script);
  if (attached == nullptr) return false;
  attached->removed = true;
  removed_.push_back(attached);
  return true;
}

// The pointer serves only as a map key and is not dereferenced, so asking about a script that Free
// has already destroyed gives null instead of touching its memory.
AttachedScript* ScriptSystem::Live(ScriptImpClass* script) const {
  auto it = scripts_.find(script);
  return it == scripts_.end() || it->second->removed ? nullptr : it->second;
}

// Destroys the script and drops its timers, but leaves the record in the object's list for the
// caller to erase. The null script pointer turns a second call into a no-op.
void ScriptSystem::Free(AttachedScript* attached) {
  ScriptImpClass* script = attached->script;
  if (script != nullptr) {
    // The map entry goes before the script is destroyed, so a call made with this pointer during
    // destruction finds nothing live.
    scripts_.erase(script);
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [script](const Timer& t) { return t.script == script; }),
                  timers_.end());
    attached->script = nullptr;
    HostKitDestroyScript(script, &HostAllocator::Free);
  }
}

void ScriptSystem::Sweep() {
  if (server_.depth_ > 0) return;
  std::vector<AttachedScript*> removed;
  removed.swap(removed_);
  for (AttachedScript* attached : removed) Free(attached);
  // The records themselves are erased only now, since Free above still reads them through raw
  // pointers.
  for (auto& object : server_.objects_) {
    auto& list = object->Scripts;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const std::unique_ptr<AttachedScript>& a) { return a->removed; }),
               list.end());
  }
}

void ScriptSystem::ForgetObject(GameObject* object) {
  // Its scripts go with it (no event is running: this is a settle point).
  for (auto& attached : object->Scripts) {
    // The record may already be waiting for Sweep. Left in removed_, its pointer would dangle once
    // the list is cleared below.
    removed_.erase(std::remove(removed_.begin(), removed_.end(), attached.get()), removed_.end());
    Free(attached.get());
  }
  object->Scripts.clear();
  // Free dropped the timers of this object's own scripts. This pass catches timers that scripts
  // elsewhere started with this object as their argument.
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                               [object](const Timer& t) { return t.object == object; }),
                timers_.end());
  customs_.erase(std::remove_if(customs_.begin(), customs_.end(),
                                [object](const DelayedCustom& c) { return c.target == object; }),
                 customs_.end());
  // Events this object sent to others still go out, but with a null sender, because the stored
  // pointer would outlive the object.
  for (auto& c : customs_) {
    if (c.sender == object) c.sender = nullptr;
  }
}

// Clears the shared containers in one go instead of searching them for each script as Free does.
// Queued custom events stay, since they refer to objects and not to scripts.
void ScriptSystem::FreeAll() {
  for (auto& object : server_.objects_) {
    for (auto& attached : object->Scripts) {
      if (attached->script != nullptr) {
        scripts_.erase(attached->script);
        HostKitDestroyScript(attached->script, &HostAllocator::Free);
        attached->script = nullptr;
      }
    }
    object->Scripts.clear();
  }
  scripts_.clear();
  removed_.clear();
  timers_.clear();
}

void ScriptSystem::DropPending() {
  timers_.clear();
  customs_.clear();
}

void ScriptSystem::StartTimer(GameObject* object, ScriptImpClass* script, float seconds,
                              int number) {
  if (Live(script) == nullptr || !server_.IsValidObject(object)) return;
  // NaN, infinite and negative times all become zero, which the minimum below then raises.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // It fires in the first frame that reaches its time, never in the frame
  // that started it.
  double wait = std::min(std::max(static_cast<double>(seconds), 2 * kTimeEpsilon), 1e9);
  timers_.push_back({server_.GameTime() + wait, order_++, object, script, number});
}

// The delay must be finite, as SendCustomEvent ensures: a NaN would pass through max and min and
// never come due. The sender is checked only at delivery.
void ScriptSystem::QueueCustom(GameObject* sender, GameObject* target, int type, int parameter,
                               float delay) {
  double wait = std::min(std::max(static_cast<double>(delay), 2 * kTimeEpsilon), 1e9);
  customs_.push_back({server_.GameTime() + wait, order_++, sender, target, type, parameter});
}

// Moves everything due out of the queues first and calls the plug-in afterwards, because handlers
// may add to or erase from those vectors. Timers run before custom events. The caller must hold
// the depth above zero, or a timer's script could be swept while Timer_Expired runs.
void ScriptSystem::FireDue() {
  const double now = server_.GameTime();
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
  // Start order decides, not due time: if a 5-second timer was started before a 2-second one and
  // both fall due in this frame, the 5-second one fires first.
  std::sort(due.begin(), due.end(),
            [](const Timer& a, const Timer& b) { return a.order < b.order; });
  for (const Timer& timer : due) {
    // Checked again for each timer, since an earlier handler in this batch may have removed the
    // script or the object.
    if (Live(timer.script) == nullptr || !server_.IsValidObject(timer.object)) continue;
    PluginCall call(server_, "timer");
    timer.script->Timer_Expired(timer.object, timer.number);
  }
  for (const DelayedCustom& custom : customs) {
    if (!server_.IsValidObject(custom.target)) continue;
    GameObject* sender =
        custom.sender != nullptr && server_.IsValidObject(custom.sender) ? custom.sender : nullptr;
    ForEach(custom.target, [&](ScriptImpClass* script) {
      script->Custom(custom.target, custom.type, custom.parameter, sender);
    });
  }
}

// Finds the name's position in the registrant's description and takes the value at that position
// in the attached text. It searches scripts_ directly and not through Live, so a removed script
// can still read its parameters until it is freed.
const char* ScriptSystem::Parameter(ScriptImpClass* script, const char* name) {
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
    // The <= lets a trailing comma yield one more, empty name: "A:int," gives "A" and "", so A is
    // not the last parameter and its value ends at a comma.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      std::string item =
          text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      names.push_back(TrimText(item.substr(0, item.find(':'))));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // names.size() stands for "not found" and leads to an empty value.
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
    // Skips one comma per preceding parameter. With "Time:float,Msg:string" and the text "2.5,Hi,
    // all", Time is "2.5"; Msg skips one comma, starts at 4 and is "Hi, all". With the text "2.5"
    // alone, Msg is empty.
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
  // The text is kept in the record because the caller gets a bare pointer, and one into the local
  // string would dangle. Names that were not found are cached as "" too.
  auto& slot = attached->parameterCache[name];
  slot = value;
  return slot.c_str();
}

// ---- script host operations ----------------------------------------------------

void Server::AttachScript(GameObject* object, const char* name, const char* parameters) {
  scripts_.Attach(object, name, parameters);
  Settle();
}

bool Server::HasScript(GameObject* object, const char* name) { return scripts_.Has(object, name); }

void Server::AttachScriptOnce(GameObject* object, const char* name, const char* parameters) {
  if (HasScript(object, name)) return;
  AttachScript(object, name, parameters);
}

void Server::RequestDestroyScript(ScriptImpClass* script) {
  if (scripts_.MarkRemoved(script)) Settle();
}

void Server::StartTimer(GameObject* object, ScriptImpClass* script, float seconds, int number) {
  scripts_.StartTimer(object, script, seconds, number);
}

void Server::SendCustomEvent(GameObject* sender, GameObject* target, int type, int parameter,
                             float delay) {
  if (!IsValidObject(target)) return;
  // A zero, negative or non-finite delay means delivery now, before this call returns.
  if (std::isfinite(delay) && delay > 0) {
    scripts_.QueueCustom(sender, target, type, parameter, delay);
    return;
  }
  GameObject* from = IsValidObject(sender) ? sender : nullptr;
  scripts_.ForEach(target,
                   [&](ScriptImpClass* script) { script->Custom(target, type, parameter, from); });
  Settle();
}

const char* Server::GetScriptParameter(ScriptImpClass* script, const char* name) {
  return scripts_.Parameter(script, name);
}

}  // namespace hostsim
