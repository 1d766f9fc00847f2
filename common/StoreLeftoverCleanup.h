#pragma once
// At a program's start: the leftovers of its stores' killed saves removed from the application's
// folders (platform::removeStoreLeftovers: only those temporary files' names, only files of ended
// writers, never through a link). The folders: the application folder, "Exclusion", "Manifest" and
// "Manifest/temp", "perf", the logs folder, and the folders of the key file and of the registry
// stand-in. One info line per folder where something was removed; nothing throws.

class AppEnvironment;

void removeStoreLeftoversOf(const AppEnvironment& environment);
