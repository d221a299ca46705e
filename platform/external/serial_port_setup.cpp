// The mode of the second serial line: 9600 baud, 8N1, no modem control,
// no line editing.
#include <termios.h>

#include "platform_power.h"

int SerialPortSetup(int fd) {
    if (fd < 0) {
        return -1;
    }
    struct termios tio = {};
    if (tcgetattr(fd, &tio) != 0) {
        tio = {};
    }
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    tcsetattr(fd, TCSANOW, &tio);
    return 0;
}
