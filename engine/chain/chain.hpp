// Release chains: the chain block of a project file, its toggles, and its expansion into pipelines.
#pragma once

#include "chain/expand.hpp"
#include "chain/toggles.hpp"
