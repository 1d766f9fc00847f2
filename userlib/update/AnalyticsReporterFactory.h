#pragma once
// How the update classes and the GUI adapter get their analytics reporter: each makes one, on first
// use, for the configuration's analytics address, and keeps it. The programs make a GAReporterImpl;
// tests count the reporters made, or hand out one of their own.

#include <functional>
#include <memory>
#include <string>

#include "http/IGAReporter.h"

// Makes a reporter for the analytics address.
using AnalyticsReporterFactory = std::function<std::shared_ptr<IGAReporter>(const std::string& analyticsUrl)>;

// The factory of the programs: a new GAReporterImpl for the address.
AnalyticsReporterFactory gaReporterFactory();
