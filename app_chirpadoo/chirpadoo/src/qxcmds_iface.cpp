/*
 * Finds the plugin that offers cIQXCmds and returns a counted reference.
 */
#include "qxcmds_iface.h"

#include "qxplugin_interface.h"

tAutoRefCount<cIQXCmds> FindQXCmds() { return FindPluginInterface<cIQXCmds>(); }
