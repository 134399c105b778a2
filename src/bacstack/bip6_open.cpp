#include <memory>
#include <string>

#include "bacstack/bip6_environment.hpp"
#include "bacstack/bip6_link.hpp"
#include "bacstack/ipv6_interface.hpp"
#include "bacstack/link_open.hpp"
#include "bacstack/udp6_transport.hpp"
#include "bacstack/udp_transport.hpp"
#include "bacstack/vmac_file.hpp"

namespace bacstack {

namespace {

// Our VMAC is random (H.7.2) and never the device instance: a client without a device
// object of its own (4194303) would otherwise share it with every other such client. It
// is kept in the state directory, so that peers that know us keep reaching us across a
// restart; a new one drawn after a collision replaces it there.
void keep_vmac(Bip6Link& link, const LinkContext& context) {
    if (context.state_directory.empty()) return;
    const std::string path = context.state_directory + "/" + kVmacFileName;
    const auto tell = [&](const std::string& line) {
        if (context.diagnostics) context.diagnostics(line);
    };
    std::string problem;
    const auto kept = load_vmac(path, problem);
    if (!kept || !link.restore_vmac(*kept)) {
        if (!problem.empty()) tell("BACnet/IPv6: " + problem + "; a new VMAC is drawn");
        std::string error;
        if (!save_vmac(path, link.own_vmac(), error))
            tell("BACnet/IPv6: cannot keep the VMAC: " + error);
    }
    link.on_vmac_changed([path, tell](Vmac vmac) {
        std::string error;
        if (!save_vmac(path, vmac, error)) tell("BACnet/IPv6: cannot keep the VMAC: " + error);
    });
}

}  // namespace

std::unique_ptr<Datalink> open_bip6_link(const LinkContext& context, std::string& error) {
    Bip6Settings bip6;
    if (!read_bip6_environment(context.getenv, bip6, error)) return nullptr;
    std::string iface = context.settings.iface;
    if (iface.empty()) {
        iface = default_route_interface();
        if (iface.empty()) {
            error =
                "BACnet/IPv6: no interface: BACNET_IFACE is not set and there is no default "
                "route";
            return nullptr;
        }
    }
    const std::string prefix =
        "BACnet/IPv6: cannot open the data link on interface " + iface + ": ";
    Ipv6InterfaceAddress address;
    std::string reason;
    if (!interface_ipv6_address(iface, address, reason)) {
        error = prefix + reason;
        return nullptr;
    }
    Udp6Transport::Options options;
    options.iface = iface;
    options.own = Bip6Address{address.ip, bip6.port};
    options.scope = bip6.scope;
    auto transport = Udp6Transport::open(options, context.calls, reason);
    if (!transport) {
        error = prefix + reason;
        return nullptr;
    }
    auto link = std::make_unique<Bip6Link>(std::move(transport), context.clock,
                                           VmacTable::system_random(), context.diagnostics);
    keep_vmac(*link, context);
    return link;
}

}  // namespace bacstack
