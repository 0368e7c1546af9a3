// The read-only configuration snapshot for the tunnel connector
// (`standalone-appliance tunnel-config`).
//
// It routes exactly the administrator host and the login domains of active
// networks whose entry route is on to the local HTTPS listener, and answers
// everything else with 404. It lives beside the routing rules because it
// must route precisely the hosts that routing itself accepts. It never
// publishes DNS, obtains certificates or opens the tunnel's files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnholt::appliance {

// The snapshot text: three comment lines, then block YAML (tunnel,
// credentials-file, originRequest, ingress). Every refusal is a ValueError
// with a fixed text; the database is opened read-only and only after its
// path passed the operator-directory rule.
std::string render_tunnel_config(const std::string& database_path, const std::string& admin_origin,
                                 const std::string& base_domain, int64_t origin_port,
                                 const std::string& tunnel_id, const std::string& credentials_file,
                                 const std::optional<std::string>& ca_pool = std::nullopt);

}  // namespace varnholt::appliance
