// AppState: the one shared state record of the application. Created empty at
// startup, registered with the shell by type, alive until the process ends.
// The two locks are never held at the same time.
#pragma once

#include <sys/types.h>

#include <optional>

#include "base/mutex.h"
#include "base/process.h"
#include "supabase_sync/supabase_sync.h"

namespace keelhaven {

// The running WhatsApp bridge process: its id and our end of its input pipe.
struct WhatsAppProcess {
  pid_t pid = -1;
  base::Fd stdin_pipe;
};

struct AppState {
  // Held only to put new settings in or to copy them out.
  Mutex<std::optional<supabase_sync::SupabaseConfig>> supabase_config;
  // Held for a start's kill-and-clear and store steps, a stop, the status, and
  // the whole write of a send command.
  Mutex<std::optional<WhatsAppProcess>> whatsapp_process;
};

}  // namespace keelhaven
