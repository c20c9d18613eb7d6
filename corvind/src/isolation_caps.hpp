// The host's isolation capabilities as the sandbox factory sees them.
#pragma once

namespace corvind::commands {

struct IsolationCaps {
  bool has_kvm = false;
  bool has_userns = false;
};

IsolationCaps detect_caps();

}  // namespace corvind::commands
