#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/rowbinary.hpp"
#include "util/result.hpp"

// A client of ClickHouse's HTTP interface: statements, RowBinary inserts and
// RowBinary reads over keep-alive connections. The user and password travel
// in the X-ClickHouse-User and X-ClickHouse-Key headers, never in the URL and
// never in a log line; the database, when set, in the `database` parameter.
namespace quorvex::db {

namespace detail {
class HttpConnections;
struct Connection;
}  // namespace detail

// One open INSERT whose rows stream to the server as a chunked request body.
// Not for concurrent use; dropping it unended abandons the insert (the server
// sees the connection close and keeps none of its rows).
class RawInsert {
public:
    RawInsert(std::shared_ptr<detail::HttpConnections> connections, std::unique_ptr<detail::Connection> connection);
    RawInsert(RawInsert&&) noexcept;
    RawInsert& operator=(RawInsert&&) noexcept;
    ~RawInsert();

    // Rows are appended here; write() sends them once enough have gathered.
    std::string& pending() { return pending_; }
    // Sends the pending rows when they fill a chunk. After a failed send the
    // insert is broken: later writes are taken and dropped, and end() reports
    // the failure.
    boost::asio::awaitable<util::Result<void>> write();
    // Sends what is pending, ends the body and waits for the server's answer.
    boost::asio::awaitable<util::Result<void>> end();

private:
    boost::asio::awaitable<util::Result<void>> send_pending();

    std::shared_ptr<detail::HttpConnections> connections_;
    std::unique_ptr<detail::Connection> connection_;
    std::string pending_;
    std::string failure_;  // set once a send has failed
};

template <class Row>
class Insert {
public:
    explicit Insert(RawInsert raw) : raw_(std::move(raw)) {}

    boost::asio::awaitable<util::Result<void>> write(const Row& row) {
        append_row(raw_.pending(), row);
        return raw_.write();
    }
    boost::asio::awaitable<util::Result<void>> end() { return raw_.end(); }

private:
    RawInsert raw_;
};

class ClickHouseClient {
public:
    // A client with the default settings: no server yet, no user, no
    // password, no database.
    explicit ClickHouseClient(boost::asio::any_io_executor executor);

    // The server: scheme, host and port of an http:// URL; its path, user
    // information and query are not used.
    util::Result<void> set_url(std::string_view url);
    void set_user(std::string user) { user_ = std::move(user); }
    void set_password(std::string password) { password_ = std::move(password); }
    void set_database(std::string database) { database_ = std::move(database); }
    const std::string& database() const { return database_; }

    // Runs one statement; its result, if any, is discarded.
    boost::asio::awaitable<util::Result<void>> execute(std::string_view sql) const;

    // Runs a select and reads its RowBinary result; "?fields" in the text
    // stands for the row type's column list.
    template <class Row>
    boost::asio::awaitable<util::Result<std::vector<Row>>> query(std::string_view sql) const {
        auto body = co_await fetch_rowbinary(with_fields(sql, column_list<Row>()));
        if (!body) co_return std::move(body).error();
        co_return read_rows<Row>(*body);
    }

    // Opens "INSERT INTO table(columns) FORMAT RowBinary".
    template <class Row>
    boost::asio::awaitable<util::Result<Insert<Row>>> insert(std::string_view table) const {
        auto raw = co_await open_insert(insert_statement<Row>(table));
        if (!raw) co_return std::move(raw).error();
        co_return Insert<Row>(std::move(*raw));
    }

private:
    static std::string with_fields(std::string_view sql, const std::string& fields);
    boost::asio::awaitable<util::Result<std::string>> fetch_rowbinary(std::string sql) const;
    boost::asio::awaitable<util::Result<RawInsert>> open_insert(std::string statement) const;

    boost::asio::any_io_executor executor_;
    std::shared_ptr<detail::HttpConnections> connections_;
    std::string user_;
    std::string password_;
    std::string database_;
};

}  // namespace quorvex::db
