/*
 * Starts the program binary, or a launcher command ahead of it, as a child with a given working
 * folder and environment, and keeps what it writes. read_output is the one place that drains the
 * child's pipes: lines, standard_error, close_standard_output and wait_for_exit call it first, so
 * standard output collects in pending_ until a line feed completes a line for lines_, and standard
 * error collects whole in error_. wait_for_line polls count_lines, so every poll drains the pipes
 * again. run_orvelle is a separate one-shot path that waits for the end and reads everything at
 * once.
 */
#include "support/orvelle_process.h"

#include <csignal>
#include <stdexcept>

namespace orvelle::test {

OrvelleProcess::OrvelleProcess(const QString& resource_folder) {
    start(resource_folder, {}, QProcessEnvironment::systemEnvironment());
}

OrvelleProcess::OrvelleProcess(const QString& resource_folder, const QStringList& arguments,
                               const QProcessEnvironment& environment) {
    start(resource_folder, arguments, environment);
}

OrvelleProcess::OrvelleProcess(const QString& resource_folder, const QStringList& arguments,
                               const QProcessEnvironment& environment,
                               const QStringList& launcher) {
    start(resource_folder, arguments, environment, launcher);
}

void OrvelleProcess::start(const QString& resource_folder, const QStringList& arguments,
                           const QProcessEnvironment& environment, const QStringList& launcher) {
    // With no launcher the binary runs directly; otherwise the launcher's first word is the
    // program, and its other words come before the arguments: {"a", "b"} with {"--quit"} runs a
    // with {"b", "--quit"}.
    if (launcher.isEmpty()) {
        process_.setProgram(QStringLiteral(ORVELLE_BINARY));
        process_.setArguments(arguments);
    } else {
        process_.setProgram(launcher.first());
        process_.setArguments(launcher.mid(1) + arguments);
    }
    process_.setProcessEnvironment(environment);
    process_.setWorkingDirectory(resource_folder);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start();
    // The exception leaves the constructor, so ~OrvelleProcess never runs for this object.
    if (!process_.waitForStarted(10000)) {
        throw std::runtime_error("cannot start " ORVELLE_BINARY);
    }
}

OrvelleProcess::~OrvelleProcess() {
    // Waits after the kill so the child is gone before process_ is destroyed.
    if (running()) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void OrvelleProcess::read_output() {
    pending_.append(process_.readAllStandardOutput());
    qsizetype end;
    // Only complete lines move to lines_: "ab\ncd" gives the line "ab" and keeps "cd" in pending_
    // until its line feed arrives, so a last line with no line feed never appears.
    while ((end = pending_.indexOf('\n')) >= 0) {
        lines_.append(QString::fromUtf8(pending_.left(end)));
        pending_.remove(0, end + 1);
    }
    error_.append(process_.readAllStandardError());
}

const QStringList& OrvelleProcess::lines() {
    read_output();
    return lines_;
}

QString OrvelleProcess::standard_error() {
    read_output();
    return QString::fromUtf8(error_);
}

// Goes through lines(), so each count first drains what the child wrote since the last call.
int OrvelleProcess::count_lines(const QString& line) { return lines().count(line); }

bool OrvelleProcess::wait_for_line(const QString& line, int count,
                                   std::chrono::milliseconds timeout) {
    return wait_until([&] { return count_lines(line) >= count; }, timeout);
}

void OrvelleProcess::terminate() { ::kill(static_cast<pid_t>(pid()), SIGTERM); }
void OrvelleProcess::interrupt() { ::kill(static_cast<pid_t>(pid()), SIGINT); }
void OrvelleProcess::kill() { process_.kill(); }

// Reads first so the lines already sent are kept before the channel is closed.
void OrvelleProcess::close_standard_output() {
    read_output();
    process_.closeReadChannel(QProcess::StandardOutput);
}

int OrvelleProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    if (!wait_until([&] { return !running(); }, timeout)) {
        return -1;
    }
    read_output();
    // A crash counts like a timeout: both give -1.
    if (process_.exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    return process_.exitCode();
}

QString OrvelleProcess::transcript() {
    return QStringLiteral("--- stdout ---\n%1\n--- stderr ---\n%2")
        .arg(lines().join(u'\n'), standard_error());
}

QString CommandRun::describe() const {
    // The first arg fills %1; the two-string arg then fills the lowest placeholders left, %2 and
    // %3.
    return QStringLiteral("exit %1\n--- stdout ---\n%2--- stderr ---\n%3")
        .arg(exit_code)
        .arg(standard_output, standard_error);
}

CommandRun run_orvelle(const QString& resource_folder, const QStringList& arguments,
                       const QProcessEnvironment& environment, const QStringList& launcher) {
    QProcess process;
    if (launcher.isEmpty()) {
        process.setProgram(QStringLiteral(ORVELLE_BINARY));
        process.setArguments(arguments);
    } else {
        process.setProgram(launcher.first());
        process.setArguments(launcher.mid(1) + arguments);
    }
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(resource_folder);
    process.start();
    CommandRun run;
    // After 60 seconds the child is killed and exit_code stays -1, but whatever it wrote is still
    // read below.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        run.exit_code = process.exitCode();
    }
    run.standard_output = QString::fromUtf8(process.readAllStandardOutput());
    run.standard_error = QString::fromUtf8(process.readAllStandardError());
    return run;
}

}  // namespace orvelle::test
