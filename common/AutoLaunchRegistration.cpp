/*
 * Fetches the logger that implementations of the auto-launch operations inherit.
 */
#include "common/AutoLaunchRegistration.h"

AutoLaunchRegistration::AutoLaunchRegistration() : log_(logger::get_logger("AutoLaunchRegistration")) {}

AutoLaunchRegistration::~AutoLaunchRegistration() = default;
