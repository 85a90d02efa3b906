// Carries the precompiled header that every other target reuses.
#include "base/pch.hpp"
