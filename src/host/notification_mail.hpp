#pragma once
// The e-mail notification channels' view of the mail gateway: readiness, the channel
// configuration check of the identity area, and letters queued under the skip policy.
#include <memory>

#include "monitoring/notifications_manager.hpp"

namespace qv::identity {
class MailGateway;
}

namespace qv::host {

std::shared_ptr<monitoring::NotificationMail> make_notification_mail(std::shared_ptr<identity::MailGateway> gateway);

}  // namespace qv::host
