'''Stand-in for systemd-resolved's link settings, for python3-dbusmock.

Records every call in the mock's log; each method answers nothing, as the
real Manager does.
'''

import dbus

BUS_NAME = 'org.freedesktop.resolve1'
MAIN_OBJ = '/org/freedesktop/resolve1'
MAIN_IFACE = 'org.freedesktop.resolve1.Manager'
SYSTEM_BUS = True


def load(mock, parameters):
    # {"refuse_dns": true}: SetLinkDNS fails as resolved does for a link it will not manage.
    refuse = ('raise dbus.exceptions.DBusException("link refused", '
              'name="org.freedesktop.resolve1.LinkBusy")') if parameters.get('refuse_dns') else ''
    mock.AddMethods(MAIN_IFACE, [
        ('SetLinkDNS', 'ia(iay)', '', refuse),
        ('SetLinkDomains', 'ia(sb)', '', ''),
        ('SetLinkDefaultRoute', 'ib', '', ''),
        ('RevertLink', 'i', '', ''),
    ])
