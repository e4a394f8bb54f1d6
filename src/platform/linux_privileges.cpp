// The switch to an unprivileged user after start-up, with libcap-ng: the
// daemon keeps CAP_NET_ADMIN, which rtnetlink needs for its routes, and
// gives up everything else root could do; files it opens later (TRACE ON,
// the log after rotation) are opened with that user's rights.
#include <cap-ng.h>
#include <linux/capability.h>
#include <pwd.h>

#include <cerrno>
#include <string>

#include "platform/linux_yarl.hpp"

namespace kelp {

int linux_yarl::drop_privileges(const char* user, int check_only) {
  errno = 0;
  const passwd* pw = ::getpwnam(user);
  if (!pw) return fail(errno ? errno : ENOENT, std::string("no user ") + user);
  if (check_only) return 1;
  capng_clear(CAPNG_SELECT_BOTH);
  if (capng_update(CAPNG_ADD, static_cast<capng_type_t>(CAPNG_EFFECTIVE | CAPNG_PERMITTED), CAP_NET_ADMIN) !=
      0)
    return fail(EINVAL, "capng_update");
  // Supplementary groups go (root's could open files the user cannot), the
  // bounding set is emptied: nothing run later can gain more.
  int rc = capng_change_id(static_cast<int>(pw->pw_uid), static_cast<int>(pw->pw_gid),
                           static_cast<capng_flags_t>(CAPNG_DROP_SUPP_GRP | CAPNG_CLEAR_BOUNDING));
  if (rc != 0) return fail(EPERM, "capng_change_id failed (" + std::to_string(rc) + ")");
  return 1;
}

}  // namespace kelp
