// The compact writer's text of a whole array of disk objects, made in one
// write() of the whole array: the collector's tests compare what it prints,
// element by element, with this.
//
//   whole-array-writer FILE
//
// FILE holds the elements in order, each as its "log" and then its "serial",
// every field as its length in decimal, a newline and that many bytes.
#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

bool ReadField(std::istream &in, std::string *pField) {
    size_t n = 0;
    if (!(in >> n) || in.get() != '\n') {
        return false;
    }
    pField->assign(n, '\0');
    return static_cast<bool>(in.read(pField->data(), static_cast<std::streamsize>(n)));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: whole-array-writer FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    Json::Value array(Json::arrayValue);
    std::string log;
    std::string serial;
    while (in.peek() != EOF) {
        if (!ReadField(in, &log) || !ReadField(in, &serial)) {
            fprintf(stderr, "%s: not log and serial fields\n", argv[1]);
            return 1;
        }
        Json::Value disk;
        disk["serial"] = serial;
        disk["log"] = log;
        array.append(disk);
    }
    Json::FastWriter writer;
    std::string text = writer.write(array);
    return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0 ? 0
                                                                                             : 1;
}
