/*
 * Supplies the default argument base from ORBIN_BRIDGE_ARGUMENT_BASE, keeping that name out of the
 * header.
 */
#include "wasm/host/bridge/settings.hpp"

namespace orbin::wasm::bridge {

std::string BridgeSettings::default_argument_base() { return ORBIN_BRIDGE_ARGUMENT_BASE; }

}  // namespace orbin::wasm::bridge
