# A second Secret Service, as scripts/peers.d/keyring.sh starts it, for tests that need two
# computers with a keyring each. keyring-b.env holds DBUS_SESSION_BUS_ADDRESS and JYR_KEYRING_HOME.

# shellcheck source=keyring.sh
source "$root/scripts/peers.d/keyring.sh"

start_keyring_b() { keyring_start keyring-b; }
stop_keyring_b() { keyring_stop keyring-b; }
