// Path routines.
#pragma once

// The part of path after its last "/", or the path itself.
const char* base_name_of(const char* path);
