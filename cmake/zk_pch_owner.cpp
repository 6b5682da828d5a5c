// The one unit of a target that only owns a precompiled header (zk_pch_owner in ZKModule.cmake):
// it compiles nothing of its own.
