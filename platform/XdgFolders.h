#pragma once
// The user's base folders of the freedesktop.org base-directory rules, read from the environment at
// each call: the variable when it holds an absolute path (a relative value is ignored, as the rules
// say), else HOME followed by the folder's default below it.

#include <string>

namespace platform {

// $variable when it is absolute, else $HOME + belowHome when HOME is absolute; "" when neither is.
// xdgBaseFolder("XDG_DATA_HOME", "/.local/share"), xdgBaseFolder("XDG_CONFIG_HOME", "/.config").
std::string xdgBaseFolder(const char* variable, const char* belowHome);

std::string xdgDataHome();    // XDG_DATA_HOME, default ~/.local/share
std::string xdgConfigHome();  // XDG_CONFIG_HOME, default ~/.config

}  // namespace platform
