-- The yardstick: a script that never touches the component, as long as the others.
host.sleep(50)
