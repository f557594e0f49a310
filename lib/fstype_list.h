// Comma-separated file-system type lists, as mount, umount, df and fsck take.
#pragma once

// Whether type is selected by list: a null list selects everything; a list
// that begins with "no" selects the types it does not name (only those first
// two letters are removed; a later entry keeps its own "no").
bool fstype_list_matches(const char* type, const char* list);
