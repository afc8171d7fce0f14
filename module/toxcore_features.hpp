// What the toxcore headers the module is built against offer.
#pragma once
#include <tox/tox.h>

// The new group chats (tox_group_*, tox_callback_group_*) came with toxcore 0.2.19.
#if TOX_VERSION_MAJOR > 0 || TOX_VERSION_MINOR > 2 || (TOX_VERSION_MINOR == 2 && TOX_VERSION_PATCH >= 19)
#define DRELLUM_HAVE_GROUPS 1
#else
#define DRELLUM_HAVE_GROUPS 0
#endif

// tox_group_by_id came with toxcore 0.2.21; below it the module finds the group by its chat id.
#if TOX_VERSION_MAJOR > 0 || TOX_VERSION_MINOR > 2 || (TOX_VERSION_MINOR == 2 && TOX_VERSION_PATCH >= 21)
#define DRELLUM_HAVE_GROUP_BY_ID 1
#else
#define DRELLUM_HAVE_GROUP_BY_ID 0
#endif
