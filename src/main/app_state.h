// AppState: the one shared state record of the application. Created empty at
// startup, registered with the shell by type, alive until the process ends.
// The two locks are never held at the same time.
#pragma once

#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/process.h"
#include "supabase_sync/supabase_sync.h"

namespace keelhaven {

// The running WhatsApp bridge process and our end of its input pipe. The watch
// reaps the process when it ends, and is the only way it is signalled.
struct WhatsAppProcess {
  std::shared_ptr<base::ChildWatch> child;
  base::Fd stdin_pipe;  // non-blocking
};

struct AppState {
  // Held only to put new settings in or to copy them out.
  Mutex<std::optional<supabase_sync::SupabaseConfig>> supabase_config;
  // Held to take a process out or put one in, for the status, and for the
  // whole write of a command to the bridge. Emptied by the bridge's watch when
  // the process ends by itself.
  Mutex<std::optional<WhatsAppProcess>> whatsapp_process;
};

}  // namespace keelhaven
