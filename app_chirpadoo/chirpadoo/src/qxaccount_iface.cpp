/*
 * Finds the plugin that offers cIQXAccount and returns a counted reference.
 */
#include "qxaccount_iface.h"

#include "qxplugin_interface.h"

tAutoRefCount<cIQXAccount> FindQXAccount() { return FindPluginInterface<cIQXAccount>(); }
