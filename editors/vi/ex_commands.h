// vi's ex commands: one line typed after ":" or given with -c or EXINIT.
#pragma once

#include <string_view>

#include "editors/vi/state.h"

inline constexpr const char VI_FEATURES_TEXT[] = "These features are available:"
                                                 "\n\tPattern searches with / and ?"
                                                 "\n\tLast command repeat with ."
                                                 "\n\tLine marking with 'x"
                                                 "\n\tNamed buffers with \"x"
                                                 "\n\tSome colon mode commands with :"
                                                 "\n\tSettable options with \":set\""
                                                 "\n\tSignal catching- ^C"
                                                 "\n\tJob suspend and resume with ^Z"
                                                 "\n\tAdapt to window re-sizes";

void vi_ex_command(vi_state& state, std::string_view line);
// Writes the whole buffer to the current file for ZZ: true when it was all
// written (then the buffer is unmodified).
bool vi_write_for_exit(vi_state& state);
