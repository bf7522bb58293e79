/*
 * The launcher's entry point (quib_main.cc); main only calls it. A harness
 * that runs the launcher many times builds quib_main.cc with QUIB_NO_MAIN
 * and calls this.
 */
#ifndef QUIB_MAIN_H
#define QUIB_MAIN_H

int quib_main_entry(int argc, char **argv);

#endif /* QUIB_MAIN_H */
