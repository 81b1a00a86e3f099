// Saves the settings file and the prompt list in a loop until it is killed,
// the way the tray's mode picks and the prompt dialogs save them: the test
// kills it at random moments and looks at what is left on disk.
#include "storage/prompt_file.h"
#include "storage/resource_files.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList shorter = orvelle::default_prompts();
    QStringList longer = shorter;
    longer.append(QStringLiteral("你现在是一个翻译专家，请把图中的文字译成英文。"));
    std::puts("saving");
    std::fflush(stdout);
    for (unsigned long round = 0;; ++round) {
        orvelle::save_trigger_mode(round % 2 == 0 ? QStringLiteral("hotkey")
                                                  : QStringLiteral("auto"));
        orvelle::save_prompts(round % 2 == 0 ? longer : shorter);
    }
}
