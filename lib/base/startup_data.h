// The place of the few zero-initialised globals that every command touches on
// its way in and out. As zeroed data they would lie beside the commands' large
// static buffers, on a page that nothing else touches, and cost every process a
// page fault of their own; among the initialised data, whose pages start-up
// touches anyway, they cost nothing.

#pragma once

#define KORVANE_STARTUP_DATA [[gnu::section(".data.startup")]]
