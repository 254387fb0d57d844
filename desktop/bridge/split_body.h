#pragma once
// The body of an answer whose long member travels as it is: the answer's JSON
// head, then the member's bytes, written from where they already lie (the
// member is not copied behind the head).

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <nlohmann/json.hpp>

namespace quorel::desktop {

struct SplitBody {
  struct value_type {
    std::string head;
    nlohmann::json member;  // a string or binary value

    std::string_view MemberBytes() const {
      if (member.is_binary()) {
        const auto& b = member.get_binary();
        return {reinterpret_cast<const char*>(b.data()), b.size()};
      }
      if (member.is_string()) return member.get_ref<const std::string&>();
      return {};
    }
  };

  static std::uint64_t size(const value_type& v) { return v.head.size() + v.MemberBytes().size(); }

  class writer {
   public:
    using const_buffers_type = std::array<boost::asio::const_buffer, 2>;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      const std::string_view m = v_.MemberBytes();
      return std::pair<const_buffers_type, bool>{
          {boost::asio::const_buffer(v_.head.data(), v_.head.size()),
           boost::asio::const_buffer(m.data(), m.size())},
          false};
    }

   private:
    const value_type& v_;
    bool done_ = false;
  };
};

}  // namespace quorel::desktop
