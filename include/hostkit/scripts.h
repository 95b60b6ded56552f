// Host kit: the script base class and the factory registry of the host's
// scripts system. A plug-in derives its scripts from ScriptImpClass and
// registers one ScriptRegistrant per class; the host creates scripts through
// the plug-in's Create_Script and delivers the events below on the game thread.
#pragma once

#include "hostkit/host_types.h"

class ScriptRegistrant;

class ScriptImpClass {
 public:
  virtual ~ScriptImpClass() = default;

  virtual void Created(GameObject* /*object*/) {}
  virtual void Destroyed(GameObject* /*object*/) {}
  virtual void Killed(GameObject* /*object*/, GameObject* /*killer*/) {}
  // amount < 0 is a repair.
  virtual void Damaged(GameObject* /*object*/, GameObject* /*damager*/, float /*amount*/) {}
  virtual void Custom(GameObject* /*object*/, int /*type*/, int /*parameter*/,
                      GameObject* /*sender*/) {}
  virtual void Timer_Expired(GameObject* /*object*/, int /*number*/) {}

  GameObject* Owner() const { return owner_; }
  const ScriptRegistrant* Registrant() const { return registrant_; }
  const char* ParameterText() const { return parameters_ ? parameters_ : ""; }

  // Set by the host when it attaches the script; the texts stay owned by the host.
  void HostAttach(GameObject* owner, const char* parameters) {
    owner_ = owner;
    parameters_ = parameters;
  }
  void SetRegistrant(const ScriptRegistrant* registrant) { registrant_ = registrant; }

 private:
  GameObject* owner_ = nullptr;
  const char* parameters_ = nullptr;
  const ScriptRegistrant* registrant_ = nullptr;
};

// The host destroys a script it no longer needs with this: the script's memory
// came from the host allocator (the plug-in's factories allocate it there), so
// the host runs the destructor and then releases the block itself.
using HostFreeFn = void (*)(void* block);
inline void HostKitDestroyScript(ScriptImpClass* script, HostFreeFn hostFree) {
  if (!script) return;
  script->~ScriptImpClass();
  hostFree(script);
}

// One factory per script class, linked into a per-library list at static
// initialisation. Name lookups are the plug-in's business (Create_Script).
class ScriptRegistrant {
 public:
  using Factory = ScriptImpClass* (*)();

  ScriptRegistrant(const char* name, const char* parameterDescription, Factory factory)
      : name_(name), parameters_(parameterDescription), factory_(factory), next_(Head()) {
    Head() = this;
  }
  ScriptRegistrant(const ScriptRegistrant&) = delete;
  ScriptRegistrant& operator=(const ScriptRegistrant&) = delete;

  const char* Name() const { return name_; }
  // "Name:type,Name:type"; the host maps GetScriptParameter names to positions with it.
  const char* ParameterDescription() const { return parameters_; }
  ScriptImpClass* Create() const {
    ScriptImpClass* script = factory_();
    if (script) script->SetRegistrant(this);
    return script;
  }
  const ScriptRegistrant* Next() const { return next_; }
  static const ScriptRegistrant* First() { return Head(); }

 private:
  static ScriptRegistrant*& Head() {
    static ScriptRegistrant* head = nullptr;
    return head;
  }
  const char* name_;
  const char* parameters_;
  Factory factory_;
  const ScriptRegistrant* next_;
};

// Plug-in entry point signatures (exported with C linkage by every plug-in).
using RequestDestroyFn = void (*)(ScriptImpClass* script);
