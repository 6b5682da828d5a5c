#pragma once
#include "zkcom_api.h"
