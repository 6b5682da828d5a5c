/*
 * Joins prefix and column name with an underscore: "draw" and "name" give "draw_name".
 */
#include "qxraffle_form.h"

cAssetKey qxraffle::FormKey(const char* prefix, const char* suffix) { return cAssetKey("%s_%s", prefix, suffix); }
