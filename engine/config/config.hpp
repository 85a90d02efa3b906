// Project definitions: the engine settings and the project files with their pipelines.
#pragma once

#include "config/project.hpp"
#include "config/settings.hpp"
