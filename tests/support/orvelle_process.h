#pragma once

#include "support/wait_until.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>

namespace orvelle::test {

// The real build/orvelle, started in a given resource folder on the current
// display. Collects its standard output and error line by line.
class OrvelleProcess final {
public:
    explicit OrvelleProcess(const QString& resource_folder);
    // With arguments, and an environment in place of this process's own.
    OrvelleProcess(const QString& resource_folder, const QStringList& arguments,
                   const QProcessEnvironment& environment);
    // Started through `launcher`, a command that runs the program named at its
    // end (as another user, say), the arguments following.
    OrvelleProcess(const QString& resource_folder, const QStringList& arguments,
                   const QProcessEnvironment& environment, const QStringList& launcher);
    ~OrvelleProcess();  // kills the program if it still runs
    OrvelleProcess(const OrvelleProcess&) = delete;
    OrvelleProcess& operator=(const OrvelleProcess&) = delete;

    qint64 pid() const { return process_.processId(); }

    // Every standard-output line so far, in order.
    const QStringList& lines();
    QString standard_error();

    // Waits until `line` appears on standard output `count` times in all.
    // Returns false on timeout.
    bool wait_for_line(const QString& line, int count = 1, std::chrono::milliseconds timeout = 10s);
    int count_lines(const QString& line);

    // Sends SIGTERM, SIGINT or SIGKILL.
    void terminate();
    void interrupt();
    void kill();

    // Closes our end of the program's standard output, as a terminal that
    // went away or a reader that stopped would; later lines are lost.
    void close_standard_output();

    // Waits for the process to end; returns its exit status, or -1 when it
    // did not end in time or crashed.
    int wait_for_exit(std::chrono::milliseconds timeout = 10s);
    bool running() const { return process_.state() != QProcess::NotRunning; }

    // Everything the program wrote so far, for failure messages.
    QString transcript();

private:
    void start(const QString& resource_folder, const QStringList& arguments,
               const QProcessEnvironment& environment, const QStringList& launcher = {});
    void read_output();

    QProcess process_;
    QByteArray pending_;
    QStringList lines_;
    QByteArray error_;
};

// One run of build/orvelle to its end, for the short commands (--mode,
// --quit...). `exit_code` is -1 when it crashed or did not end in time.
struct CommandRun {
    int exit_code = -1;
    QString standard_output;
    QString standard_error;
    QString describe() const;  // everything, for failure messages
};
CommandRun run_orvelle(
    const QString& resource_folder, const QStringList& arguments,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
    const QStringList& launcher = {});

}  // namespace orvelle::test
