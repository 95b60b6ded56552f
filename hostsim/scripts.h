// The scripts system: the plug-in's scripts attached to objects, their
// events, timers and delayed custom events on game time, and their removal,
// which waits until no event is being delivered. Game thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "world.h"

namespace hostsim {

class Server;

class ScriptSystem {
 public:
  explicit ScriptSystem(Server& server) : server_(server) {}

  // Creates the plug-in's script `name` (Create_Script), keeps a copy of the
  // parameter text, attaches it and delivers Created. Null when the plug-in
  // has no such script (said once per name).
  AttachedScript* Attach(GameObject* object, const char* name, const char* parameters);
  bool Has(GameObject* object, const char* name) const;
  // Delivers one event to every script of the object that is not removed.
  void ForEach(GameObject* object, const std::function<void(ScriptImpClass*)>& event);
  // The object goes: its scripts get Destroyed (when asked) and are removed.
  void RemoveAll(GameObject* object, bool sendDestroyed);
  // RequestDestroyScript: false for a script that is unknown or removed.
  bool MarkRemoved(ScriptImpClass* script);
  bool RemovalsPending() const { return !removed_.empty(); }
  // Frees the removed scripts (a settle point: no event runs).
  void Sweep();
  // Frees the object's scripts now and drops its timers and events.
  void ForgetObject(GameObject* object);
  // Frees every script of every object at once, without events.
  void FreeAll();
  // Drops every pending timer and delayed event.
  void DropPending();

  void StartTimer(GameObject* object, ScriptImpClass* script, float seconds, int number);
  // A delayed custom event (delay above 0).
  void QueueCustom(GameObject* sender, GameObject* target, int type, int parameter, float delay);
  // Timers and delayed events due now, in the order they were started; what
  // they start for this frame waits for the next one. The caller counts the
  // dispatch depth.
  void FireDue();
  // The parameter `name` of the script's registrant description; "" for none.
  const char* Parameter(ScriptImpClass* script, const char* name);

 private:
  struct Timer {
    double due;  // game time
    uint64_t order;
    GameObject* object;
    ScriptImpClass* script;
    int number;
  };
  struct DelayedCustom {
    double due;
    uint64_t order;
    GameObject* sender;
    GameObject* target;
    int type;
    int parameter;
  };
  AttachedScript* Live(ScriptImpClass* script) const;
  void Free(AttachedScript* attached);

  Server& server_;
  std::unordered_map<ScriptImpClass*, AttachedScript*> scripts_;
  std::vector<Timer> timers_;
  std::vector<DelayedCustom> customs_;
  uint64_t order_ = 0;
  std::vector<AttachedScript*> removed_;
  std::set<std::string> unknown_;
};

}  // namespace hostsim
