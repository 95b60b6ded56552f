#include "scripts/object_scripts.h"

#include <strings.h>

#include "host/game_host.h"
#include "scripts/level_scripts.h"
#include "scripts/script_factory.h"

namespace brox {
namespace {

// The unit scripts. Their kill reports and points come with the kill
// reporting; for now they are attached and react to nothing.
class BroxPlayer : public ScriptImpClass {};
class BroxVehicle : public ScriptImpClass {};
class BroxBuilding : public ScriptImpClass {};
class BroxBeacon : public ScriptImpClass {};
class BroxC4 : public ScriptImpClass {};
class Brox_Kill : public ScriptImpClass {};

const ScriptRegistrant kPlayerScript("BroxPlayer", "", MakeHostScript<BroxPlayer>);
const ScriptRegistrant kVehicleScript("BroxVehicle", "", MakeHostScript<BroxVehicle>);
const ScriptRegistrant kBuildingScript("BroxBuilding", "", MakeHostScript<BroxBuilding>);
const ScriptRegistrant kBeaconScript("BroxBeacon", "", MakeHostScript<BroxBeacon>);
const ScriptRegistrant kC4Script("BroxC4", "", MakeHostScript<BroxC4>);
const ScriptRegistrant kKillScript("BroxKill", "", MakeHostScript<Brox_Kill>);

void AttachUnlessPresent(GameObject* object, const char* script) {
  if (!GameHost::HasScript(object, script)) GameHost::AttachScript(object, script, "");
}

struct BeaconSearch {
  Vector3 at;
  GameObject* found;
};

void FindBeaconAt(void* context, GameObject* object) {
  auto* search = static_cast<BeaconSearch*>(context);
  if (search->found || !GameHost::IsBeacon(object)) return;
  Vector3 position = GameHost::GetPosition(object);
  if (position.X == search->at.X && position.Y == search->at.Y) search->found = object;
}

void ObjectCreatedHook(void* /*data*/, GameObject* object) { ObjectCreated(object); }

}  // namespace

void ObjectCreated(GameObject* object) {
  CrateWatch(object);
  if (!GameHost::IsValidObject(object)) return;  // the crate watcher may have removed it
  const char* preset = GameHost::GetPresetName(object);
  if (preset && strcasecmp(preset, "Invisible_Object") == 0) {
    // A placed beacon shows up here as an invisible object at its spot.
    BeaconSearch search{GameHost::GetPosition(object), nullptr};
    GameHost::ForEachSoldier(FindBeaconAt, &search);
    if (search.found) object = search.found;
  }
  if (!GameHost::IsValidObject(object)) return;
  if (GameHost::IsPlayerObject(object) && GameHost::IsSoldier(object)) {
    AttachUnlessPresent(object, "BroxPlayer");
  } else if (GameHost::IsVehicle(object)) {
    AttachUnlessPresent(object, "BroxVehicle");
  } else if (GameHost::IsBeacon(object)) {
    AttachUnlessPresent(object, "BroxBeacon");
  } else if (GameHost::IsC4(object)) {
    AttachUnlessPresent(object, "BroxC4");
  }
}

void RegisterObjectCreateHook() {
  // The host keeps the record, so it comes from the host allocator.
  auto* record =
      static_cast<ObjectCreateHookRecord*>(GameHost::Allocate(sizeof(ObjectCreateHookRecord)));
  if (!record) return;
  record->Callback = ObjectCreatedHook;
  record->Data = nullptr;
  GameHost::AddObjectCreateHook(record);
}

}  // namespace brox
