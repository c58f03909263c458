/*
 * Fills a route row with the defaults that every binding shares.
 */
#include "platform/ip_helper.h"

namespace velmora::platform {

void IpHelper::InitializeIpForwardEntry(RouteRow& row) {
  // Zeroing first leaves each field that is not set below at zero; all-ones gives infinite
  // lifetimes and the illegal prefix length, metric and protocol.
  row = RouteRow{};
  row.ValidLifetime = 0xFFFFFFFF;
  row.PreferredLifetime = 0xFFFFFFFF;
  row.Loopback = true;
  row.AutoconfigureAddress = true;
  row.Publish = true;
  row.Immortal = true;
  row.SitePrefixLength = 0xFF;
  row.Metric = 0xFFFFFFFF;
  row.Protocol = 0xFFFFFFFF;
}

}  // namespace velmora::platform
