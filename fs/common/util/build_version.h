#pragma once
// The version text of this build: major.minor.patch, the 14-digit build time and "GA",
// joined by dots. Static, never freed.
const char* getQorvBuildVersion();
