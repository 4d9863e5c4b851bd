// How often each external-interrupt entry has been taken (counted by link-time wraps).
#pragma once

namespace panel {

// Index 0..2: EINT0..EINT2.
extern int handler_entries[3];

}  // namespace panel
