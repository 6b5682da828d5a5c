#pragma once
#include "zkplatform_types.h"
