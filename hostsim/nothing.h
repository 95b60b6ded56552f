// What a host operation returns when it does nothing (called before the host
// installed its table, or refused off the game thread): the result type's
// value-initialised value.
#pragma once

#include <type_traits>

namespace hostsim {

template <class R>
R Nothing() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else {
    return R{};
  }
}

}  // namespace hostsim
