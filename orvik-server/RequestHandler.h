// Turns one request line into its one reply line (and, for images, the payload), over
// the camera and the wheel this server serves. Shared by every client thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orvik-server/CameraService.h"
#include "orvik-server/WheelService.h"

namespace orviksrv {

struct Reply {
    std::string line;         // without the line feed
    bool hasPayload = false;  // the image in the client's buffer follows the line
    int failure = 0;          // non-zero: what went wrong, for the log
};

class RequestHandler {
  public:
    RequestHandler(CameraService& camera, WheelService& wheel);

    // `image` is the client's own buffer; it holds the payload when hasPayload is set.
    Reply handle(const std::string& line, std::vector<unsigned char>* image);

  private:
    using Words = std::vector<std::string>;
    using Handler = std::function<Reply(const Words&, std::vector<unsigned char>*)>;

    CameraService& camera_;
    WheelService& wheel_;
    std::map<std::string, Handler> table_;  // command word -> its handler
};

// Splits a request into blank-separated words.
std::vector<std::string> splitWords(const std::string& line);
// Strict decimal parsing of a whole word: true and *value set when it fits.
bool parseInt32(const std::string& word, int* value);
bool parseUInt64(const std::string& word, uint64_t* value);

}  // namespace orviksrv
